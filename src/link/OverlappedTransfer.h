// One bounded overlapped request on a pipe: issue, wait, fetch the count, and
// take back a request that is still running before the caller's buffer is let go.
#pragma once

#include "platform/win32.h"

enum class TransferOutcome {
    done,         // the request finished; count holds the bytes moved
    refused,      // neither completed at once nor went pending
    timedOut,     // not finished within the time-out; cancelled and reclaimed
    resultFailed, // finished (or reclaimed) but its result could not be fetched
};

struct TransferResult {
    TransferOutcome outcome;
    DWORD count;
};

// Both return only when the request no longer runs: whatever the outcome, nothing
// will be written into (or read from) buffer afterwards, and the request block is free.
// A request that finished in the moment between a wait giving up and its cancel is
// done, with its count: its bytes moved.
TransferResult readOnce(HANDLE pipe, OVERLAPPED& request, void* buffer, DWORD length, int timeoutMs);
TransferResult writeOnce(HANDLE pipe, OVERLAPPED& request, const void* buffer, DWORD length,
                         int timeoutMs);

// Largest single request the pipe links issue.
inline constexpr int maxPipeRequestBytes = 65536;

// One attempt, as the raw transfers report it: the bytes moved (never more than
// asked), or -1 for a negative length or a request that did not finish.
int readAttempt(HANDLE pipe, OVERLAPPED& request, void* buffer, int length, int timeoutMs);
int writeAttempt(HANDLE pipe, OVERLAPPED& request, const void* buffer, int length, int timeoutMs);

// Writes all length bytes in requests of at most maxPipeRequestBytes. Returns done
// when everything went out, else the outcome of the request that stopped it (a device
// that keeps taking nothing for longer than the time-out counts as timedOut).
TransferOutcome writeAll(HANDLE pipe, OVERLAPPED& request, const void* buffer, int length, int timeoutMs);

// Requests that complete with no bytes are repeated, but not for ever: a device
// that keeps answering empty for longer than the time-out counts as timed out.
class EmptyCompletionGuard {
public:
    explicit EmptyCompletionGuard(int timeoutMs) : limit(timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0) {}

    // True while the stretch of empty completions is still within the time-out.
    bool tolerate(int moved)
    {
        if (moved > 0) {
            running = false;
            return true;
        }
        if (!running) {
            running = true;
            since = GetTickCount();
            return true;
        }
        return GetTickCount() - since <= limit;
    }

private:
    DWORD limit;
    DWORD since = 0;
    bool running = false;
};

