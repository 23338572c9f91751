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

    // Starts a transfer. A read lands in callerBuffer at completion unless cancelled
    // first; the OVERLAPPED block (may be null) gets status and count then.
    std::shared_ptr<Transfer> start(Transfer::Direction direction, void* callerBuffer, std::size_t length,
                                    OVERLAPPED* overlapped);
    // The latest request started with this OVERLAPPED block, or null.
    std::shared_ptr<Transfer> latestOn(const OVERLAPPED* overlapped) const;
    // Cancels the outstanding requests on this block (null: all); returns how many.
    std::size_t cancel(const OVERLAPPED* overlapped);

    void onClose() override;

private:
    // Where a completing request reports; cleared by cancel and close so that a
    // late completion can never write into the caller's memory.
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

    void abort(Request& request, bool forgetOverlapped);

    std::unique_ptr<DeviceFile> device_;
    bool overlapped_;
    std::vector<Request> requests_;
};

} // namespace emu
