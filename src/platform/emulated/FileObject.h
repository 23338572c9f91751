// An open device file: the device behind a CreateFileA handle and its outstanding
// overlapped requests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/HandleTable.h"

namespace emu {

// NTSTATUS values kept in OVERLAPPED::Internal, as Windows does.
inline constexpr ULONG_PTR statusPending = 0x103;
ULONG_PTR statusFromError(DWORD error);
DWORD errorFromStatus(ULONG_PTR status);

class FileObject : public HandleObject {
public:
    FileObject(std::unique_ptr<DeviceFile> device, bool overlapped);

    DeviceFile& device() { return *device_; }
    bool overlapped() const { return overlapped_; }

    // Starts a read, write or control. Whenever it completes, as on Windows however
    // late that is: a read's bytes or a control's output land in callerBuffer, the
    // OVERLAPPED block (may be null) gets status and count, and its event is set.
    std::shared_ptr<Transfer> start(std::shared_ptr<Transfer> transfer, void* callerBuffer, OVERLAPPED* overlapped);
    // The latest request started with this OVERLAPPED block, or null.
    std::shared_ptr<Transfer> latestOn(const OVERLAPPED* overlapped) const;
    // Asks the device to cancel the running requests on this block (null: all);
    // returns how many are still running. They complete when the device says so.
    std::size_t cancel(const OVERLAPPED* overlapped);
    // For a synchronous call that gave up waiting: its request may complete later,
    // but no longer into the caller's memory.
    void forgetCaller(const Transfer& transfer);

    // Set whenever a request on this file completes and cleared when one starts:
    // what a synchronous call on an overlapped handle waits for.
    bool signalled() const { return *signal_; }

    void onClose() override;

private:
    // Where a completing request reports.
    struct Binding {
        void* buffer = nullptr;
        OVERLAPPED* overlapped = nullptr;
        HANDLE event = nullptr;
    };
    struct Request {
        std::shared_ptr<Transfer> transfer;
        std::shared_ptr<Binding> binding;
        const OVERLAPPED* key;
    };

    void requestCancel(const Request& request);

    std::unique_ptr<DeviceFile> device_;
    bool overlapped_;
    std::vector<Request> requests_;
    std::shared_ptr<bool> signal_ = std::make_shared<bool>(false);
};

// The event handle an OVERLAPPED block names; its low bit only asks Windows not to
// queue a completion packet.
HANDLE overlappedEvent(const OVERLAPPED& overlapped);

} // namespace emu
