// The kernel-driver link.
#include "link/UsbQuorvaneWinDataLink.h"

#include <algorithm>

#include "discovery/UsbDeviceInfo.h"
#include "link/HException.h"
#include "link/OverlappedTransfer.h"
#include "link/PipeHandles.h"

// Moves data through two kernel-driver pipes, one for each direction, using overlapped requests
// limited by the link's time-out. Construction either opens everything or throws, so the transfer
// methods use the pipes without checking them. The full read and write repeat requests until the
// whole length has moved and throw otherwise, while the raw pair makes one attempt and reports
// failure as -1. Reads share one request block and writes another, so two transfers in the same
// direction must not run at once.
UsbQuorvaneWinDataLink::UsbQuorvaneWinDataLink(const UsbDeviceInfo& device)
    : path(device.devicePath())
{
    setTimeout(10000);
    pipes = openPipeHandles(path.c_str());
}

// Defined here because the header only forward-declares PipeHandles, and unique_ptr needs the
// complete type to delete it.
UsbQuorvaneWinDataLink::~UsbQuorvaneWinDataLink() = default;

int UsbQuorvaneWinDataLink::read(void* buffer, int length)
{
    if (length <= 0)
        return 0;
    auto* position = static_cast<unsigned char*>(buffer);
    int missing = length;
    EmptyCompletionGuard guard(timeoutMs);
    while (missing > 0) {
        // A read of 150000 bytes asks for 65536, 65536 and then 18928 if each request is filled. A
        // short completion only makes the next request start further on.
        const DWORD ask = static_cast<DWORD>(std::min(missing, maxPipeRequestBytes));
        const TransferResult r = readOnce(pipes->inPipe, pipes->inOverlapped, position, ask, timeoutMs);
        switch (r.outcome) {
        case TransferOutcome::refused:
            throw HException("read operation failed (I/O pending)");
        case TransferOutcome::timedOut:
            throw HException("read operation timed out");
        case TransferOutcome::resultFailed:
            throw HException("read operation failed (GetOverlappedResult)");
        case TransferOutcome::done:
            break;
        }
        // A driver never reports more than asked; clamp so a faulty one cannot run us off the buffer.
        const int got = static_cast<int>(std::min(r.count, ask));
        // An empty completion leaves position and missing unchanged, so the same request is issued
        // again until the guard's time runs out; any byte received ends the empty stretch.
        if (!guard.tolerate(got))
            throw HException("read operation timed out");
        position += got;
        missing -= got;
    }
    return length;
}

int UsbQuorvaneWinDataLink::write(const void* buffer, int length)
{
    if (length <= 0)
        return 0;
    switch (writeAll(pipes->outPipe, pipes->outOverlapped, buffer, length, timeoutMs)) {
    case TransferOutcome::done:
        return length;
    case TransferOutcome::timedOut:
        throw HException("write operation timed out");
    case TransferOutcome::refused:
    case TransferOutcome::resultFailed:
        break;
    }
    // Reached for refused and resultFailed alike. The exception does not say how many bytes had
    // already gone out.
    throw HException("write operation failed");
}

int UsbQuorvaneWinDataLink::readRaw(void* buffer, int length)
{
    return readAttempt(pipes->inPipe, pipes->inOverlapped, buffer, length, timeoutMs);
}

int UsbQuorvaneWinDataLink::writeRaw(const void* buffer, int length)
{
    return writeAttempt(pipes->outPipe, pipes->outOverlapped, buffer, length, timeoutMs);
}
