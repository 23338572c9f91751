// Overlapped requests that never outlive the call that issued them.
#include "link/OverlappedTransfer.h"

namespace {

// Cancels a request that may still run and waits until the system is done with it.
void reclaim(HANDLE pipe, OVERLAPPED& request)
{
    CancelIoEx(pipe, &request); // fails harmlessly when the request has just finished
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &request, &ignored, TRUE);
}

TransferResult finish(HANDLE pipe, OVERLAPPED& request, BOOL issued, int timeoutMs)
{
    if (!issued && GetLastError() != ERROR_IO_PENDING)
        return {TransferOutcome::refused, 0};
    const DWORD waitMs = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
    if (WaitForSingleObject(request.hEvent, waitMs) != WAIT_OBJECT_0) {
        reclaim(pipe, request);
        return {TransferOutcome::timedOut, 0};
    }
    DWORD count = 0;
    if (!GetOverlappedResult(pipe, &request, &count, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE)
            reclaim(pipe, request);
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
