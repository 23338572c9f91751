// The table behind every emulated HANDLE: small opaque numbers, never pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/win32.h"

namespace emu {

// Something a handle names: an event, an open device file, a device information set.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Called once when the handle is closed, before the entry leaves the table.
    virtual void onClose() {}
};

class HandleTable {
public:
    // The process's table; never destroyed (the device backend empties it at its end).
    static HandleTable& instance();

    HANDLE insert(std::shared_ptr<HandleObject> object);
    // The object behind a handle, or null when the handle is unknown or of another kind.
    template <typename T>
    std::shared_ptr<T> find(HANDLE handle) const
    {
        return std::dynamic_pointer_cast<T>(findAny(handle));
    }
    std::shared_ptr<HandleObject> findAny(HANDLE handle) const;
    // The object without taking a share of it, for calls that neither close handles
    // nor run device events while they use it (SetupAPI's, ten per interface and poll).
    HandleObject* peekAny(HANDLE handle) const;
    // Closes and removes; false when the handle is unknown.
    bool close(HANDLE handle);
    std::size_t size() const { return objects_.size(); }
    void closeAll();

private:
    HandleTable() = default;

    std::map<std::uintptr_t, std::shared_ptr<HandleObject>> objects_;
    // Windows hands out multiples of 4; start well clear of 0 and of -1.
    std::uintptr_t next_ = 0x100;
};

} // namespace emu
