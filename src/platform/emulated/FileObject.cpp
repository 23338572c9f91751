// Outstanding overlapped requests of an emulated device file.
#include "platform/emulated/FileObject.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/emulated/Emulation.h"
#include "platform/emulated/EventObject.h"

namespace emu {

namespace {

std::function<void()>& cancelHook()
{
    static std::function<void()> hook;
    return hook;
}

struct StatusPair {
    DWORD error;
    ULONG_PTR status;
};
constexpr StatusPair statusTable[] = {
    {ERROR_SUCCESS, 0x0},
    {ERROR_OPERATION_ABORTED, 0xC0000120},    // STATUS_CANCELLED
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D}, // STATUS_DEVICE_NOT_CONNECTED
    {ERROR_GEN_FAILURE, 0xC0000001},          // STATUS_UNSUCCESSFUL
    {ERROR_INVALID_PARAMETER, 0xC000000D},
    {ERROR_NOT_SUPPORTED, 0xC00000BB},
    {ERROR_SEM_TIMEOUT, 0xC00000B5},          // STATUS_IO_TIMEOUT
};
// Errors without a listed status travel in a customer-code status of their own.
constexpr ULONG_PTR customStatus = 0xE0000000;
} // namespace

ULONG_PTR statusFromError(DWORD error)
{
    for (const auto& pair : statusTable)
        if (pair.error == error)
            return pair.status;
    return customStatus | error;
}

DWORD errorFromStatus(ULONG_PTR status)
{
    for (const auto& pair : statusTable)
        if (pair.status == status)
            return pair.error;
    if ((status & 0xF0000000u) == customStatus)
        return static_cast<DWORD>(status & 0xFFFFu);
    return ERROR_GEN_FAILURE;
}

FileObject::FileObject(std::unique_ptr<DeviceFile> device, bool overlapped)
    : device_(std::move(device)), overlapped_(overlapped)
{
}

std::shared_ptr<Transfer> FileObject::start(Transfer::Direction direction, void* callerBuffer, std::size_t length,
                                            OVERLAPPED* overlapped)
{
    // Forget finished requests on the same block (their results are superseded) and
    // finished ones without a block (nobody can ask for those).
    std::erase_if(requests_, [overlapped](const Request& r) {
        return !r.transfer->active() && (r.key == overlapped || r.key == nullptr);
    });

    auto binding = std::make_shared<Binding>();
    binding->buffer = direction == Transfer::Direction::read ? callerBuffer : nullptr;
    binding->overlapped = overlapped;
    if (overlapped) {
        // The low bit of hEvent only asks Windows not to queue a completion packet.
        binding->event = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(overlapped->hEvent) &
                                                  ~std::uintptr_t{1});
        overlapped->Internal = statusPending;
        overlapped->InternalHigh = 0;
        EventObject::resetByHandle(binding->event);
    }

    auto transfer = std::make_shared<Transfer>(direction, length,
                                               direction == Transfer::Direction::write
                                                   ? static_cast<const std::uint8_t*>(callerBuffer)
                                                   : nullptr);
    transfer->setCompletionHandler([binding](Transfer& done) {
        if (binding->buffer && done.isRead() && done.transferred() > 0)
            std::memcpy(binding->buffer, done.data().data(), done.transferred());
        if (binding->overlapped) {
            binding->overlapped->Internal = statusFromError(done.error());
            binding->overlapped->InternalHigh = done.transferred();
        }
        if (binding->event)
            EventObject::setByHandle(binding->event);
    });
    requests_.push_back(Request{transfer, binding, overlapped});
    device_->submit(transfer);
    return transfer;
}

std::shared_ptr<Transfer> FileObject::latestOn(const OVERLAPPED* overlapped) const
{
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->key == overlapped)
            return it->transfer;
    return nullptr;
}

void FileObject::abort(Request& request, bool forgetOverlapped)
{
    request.binding->buffer = nullptr;
    if (forgetOverlapped)
        request.binding->overlapped = nullptr;
    request.transfer->fail(ERROR_OPERATION_ABORTED);
    device_->cancelled(*request.transfer);
}

void beforeNextCancel(std::function<void()> action)
{
    cancelHook() = std::move(action);
}

std::size_t FileObject::cancel(const OVERLAPPED* overlapped)
{
    if (auto action = std::exchange(cancelHook(), nullptr))
        action();
    std::size_t count = 0;
    // Copy: a device reacting to the cancel may start nothing here, but stay safe.
    std::vector<Request> snapshot = requests_;
    for (auto& request : snapshot) {
        if (!request.transfer->active() || (overlapped && request.key != overlapped))
            continue;
        abort(request, false);
        ++count;
    }
    return count;
}

void FileObject::onClose()
{
    // Nobody can ask for these results any more: don't touch their OVERLAPPED blocks.
    std::vector<Request> snapshot = requests_;
    for (auto& request : snapshot)
        if (request.transfer->active())
            abort(request, true);
    requests_.clear();
    device_->close();
}

} // namespace emu
