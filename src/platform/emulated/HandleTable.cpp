// The emulated handle table.
#include "platform/emulated/HandleTable.h"

#include "platform/emulated/Emulation.h"

namespace emu {

HandleTable& HandleTable::instance()
{
    // Made on first use and never destroyed, like the clock: the device backend closes
    // every handle while the devices behind them still exist, and nothing runs after it.
    static HandleTable* const table = new HandleTable;
    return *table;
}

HANDLE HandleTable::insert(std::shared_ptr<HandleObject> object)
{
    const std::uintptr_t value = next_;
    next_ += 4;
    // A long-running program wraps around eventually; skip values still in use.
    if (next_ >= 0x7FFF'FFF0u)
        next_ = 0x100;
    while (objects_.count(next_) != 0)
        next_ += 4;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> HandleTable::findAny(HANDLE handle) const
{
    const auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
}

HandleObject* HandleTable::peekAny(HANDLE handle) const
{
    const auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second.get();
}

bool HandleTable::close(HANDLE handle)
{
    const auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end())
        return false;
    // Keep the object alive through onClose: it may complete requests whose handlers
    // look other handles up in this table.
    std::shared_ptr<HandleObject> object = it->second;
    objects_.erase(it);
    object->onClose();
    return true;
}

void HandleTable::closeAll()
{
    while (!objects_.empty())
        close(reinterpret_cast<HANDLE>(objects_.begin()->first));
}

std::size_t openHandleCount()
{
    return HandleTable::instance().size();
}

void closeAllHandles()
{
    HandleTable::instance().closeAll();
}

} // namespace emu

BOOL WINAPI CloseHandle(HANDLE handle)
{
    if (!emu::HandleTable::instance().close(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
