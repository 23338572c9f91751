// Overlapped requests that never outlive the call that issued them.
#include "link/OverlappedTransfer.h"

#include <algorithm>

namespace {

// Cancels a request that may still run and waits until the system is done with it.
// A request that finished before the cancel took hold keeps its result: its bytes
// did move, and dropping the count would lose them (a reply already taken from the
// device, or data already sent). Otherwise the outcome is `unfinished`.
TransferResult reclaim(HANDLE pipe, OVERLAPPED& request, TransferOutcome unfinished)
{
    CancelIoEx(pipe, &request); // fails harmlessly when the request has just finished
    DWORD count = 0;
    if (GetOverlappedResult(pipe, &request, &count, TRUE))
        return {TransferOutcome::done, count};
    return {unfinished, 0};
}

TransferResult finish(HANDLE pipe, OVERLAPPED& request, BOOL issued, int timeoutMs)
{
    if (!issued && GetLastError() != ERROR_IO_PENDING)
        return {TransferOutcome::refused, 0};
    const DWORD waitMs = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
    if (WaitForSingleObject(request.hEvent, waitMs) != WAIT_OBJECT_0)
        return reclaim(pipe, request, TransferOutcome::timedOut);
    DWORD count = 0;
    if (!GetOverlappedResult(pipe, &request, &count, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE)
            return reclaim(pipe, request, TransferOutcome::resultFailed);
        return {TransferOutcome::resultFailed, 0};
    }
    return {TransferOutcome::done, count};
}

} // namespace

TransferResult readOnce(HANDLE pipe, OVERLAPPED& request, void* buffer, DWORD length, int timeoutMs)
{
    DWORD immediate = 0;
    const BOOL issued = ReadFile(pipe, buffer, length, &immediate, &request);
    return finish(pipe, request, issued, timeoutMs);
}

TransferResult writeOnce(HANDLE pipe, OVERLAPPED& request, const void* buffer, DWORD length,
                         int timeoutMs)
{
    DWORD immediate = 0;
    const BOOL issued = WriteFile(pipe, buffer, length, &immediate, &request);
    return finish(pipe, request, issued, timeoutMs);
}

namespace {

int attemptCount(const TransferResult& r, int length)
{
    if (r.outcome != TransferOutcome::done)
        return -1;
    return static_cast<int>(std::min(r.count, static_cast<DWORD>(length)));
}

} // namespace

int readAttempt(HANDLE pipe, OVERLAPPED& request, void* buffer, int length, int timeoutMs)
{
    if (length < 0)
        return -1;
    return attemptCount(readOnce(pipe, request, buffer, static_cast<DWORD>(length), timeoutMs), length);
}

int writeAttempt(HANDLE pipe, OVERLAPPED& request, const void* buffer, int length, int timeoutMs)
{
    if (length < 0)
        return -1;
    return attemptCount(writeOnce(pipe, request, buffer, static_cast<DWORD>(length), timeoutMs), length);
}

TransferOutcome writeAll(HANDLE pipe, OVERLAPPED& request, const void* buffer, int length, int timeoutMs)
{
    const auto* position = static_cast<const unsigned char*>(buffer);
    int remaining = length;
    EmptyCompletionGuard guard(timeoutMs);
    while (remaining > 0) {
        const DWORD ask = static_cast<DWORD>(std::min(remaining, maxPipeRequestBytes));
        const TransferResult r = writeOnce(pipe, request, position, ask, timeoutMs);
        if (r.outcome != TransferOutcome::done)
            return r.outcome;
        // A driver never reports more than asked; clamp so a faulty one cannot run us off the buffer.
        const int sent = static_cast<int>(std::min(r.count, ask));
        if (!guard.tolerate(sent))
            return TransferOutcome::timedOut;
        position += sent;
        remaining -= sent;
    }
    return TransferOutcome::done;
}
