// Outstanding overlapped requests of an emulated device file.
#include "platform/emulated/FileObject.h"

#include <algorithm>
#include <cstdint>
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

HANDLE overlappedEvent(const OVERLAPPED& overlapped)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(overlapped.hEvent) & ~std::uintptr_t{1});
}

FileObject::FileObject(std::unique_ptr<DeviceFile> device, bool overlapped)
    : device_(std::move(device)), overlapped_(overlapped)
{
}

std::shared_ptr<Transfer> FileObject::start(std::shared_ptr<Transfer> transfer, void* callerBuffer,
                                            OVERLAPPED* overlapped)
{
    // Forget finished requests on the same block (their results are superseded) and
    // finished ones without a block (nobody can ask for those).
    std::erase_if(requests_, [overlapped](const Request& r) {
        return !r.transfer->active() && (r.key == overlapped || r.key == nullptr);
    });

    auto binding = std::make_shared<Binding>();
    binding->buffer = transfer->isRead() || transfer->isControl() ? callerBuffer : nullptr;
    binding->overlapped = overlapped;
    if (overlapped) {
        binding->event = overlappedEvent(*overlapped);
        overlapped->Internal = statusPending;
        overlapped->InternalHigh = 0;
        EventObject::resetByHandle(binding->event);
    }
    *signal_ = false;

    // Nothing here keeps the file alive: the request may finish after it is closed.
    transfer->setCompletionHandler([binding, signal = signal_](Transfer& done) {
        if (binding->buffer && done.transferred() > 0 && !done.data().empty())
            std::memcpy(binding->buffer, done.data().data(), std::min(done.transferred(), done.data().size()));
        if (binding->overlapped) {
            binding->overlapped->Internal = statusFromError(done.error());
            binding->overlapped->InternalHigh = done.transferred();
        }
        if (binding->event)
            EventObject::setByHandle(binding->event);
        *signal = true;
    });
    requests_.push_back(Request{transfer, binding, overlapped});
    if (transfer->isControl())
        device_->control(transfer);
    else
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

void FileObject::requestCancel(const Request& request)
{
    if (request.transfer->cancelRequested())
        return;
    request.transfer->markCancelRequested();
    device_->cancel(request.transfer);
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
    // Copy: a device may complete requests, and so start others, while it cancels.
    const std::vector<Request> snapshot = requests_;
    for (const Request& request : snapshot) {
        if (!request.transfer->active() || (overlapped && request.key != overlapped))
            continue;
        requestCancel(request);
        ++count;
    }
    return count;
}

void FileObject::forgetCaller(const Transfer& transfer)
{
    for (Request& request : requests_) {
        if (request.transfer.get() == &transfer) {
            request.binding->buffer = nullptr;
            request.binding->overlapped = nullptr;
        }
    }
}

void FileObject::onClose()
{
    // As on Windows, what is still running is cancelled and reports into its
    // OVERLAPPED block, buffer and event whenever it completes: a caller must have
    // taken its requests back before it lets them go.
    const std::vector<Request> snapshot = requests_;
    for (const Request& request : snapshot)
        if (request.transfer->active())
            requestCancel(request);
    requests_.clear();
    device_->close();
}

} // namespace emu
