// The console quorvane-probes runs in: the terminal behind standard output, and the
// user's requests to stop (Ctrl+C, SIGINT, SIGTERM).
#pragma once

namespace console {

// Columns of the terminal that standard output writes to; 0 when it writes elsewhere
// (a pipe, a file), where output stays one plain line per event.
int outputColumns();

// Catches Ctrl+C (SIGINT) and SIGTERM from now on. Each request is counted; after the
// second, the system's default action is back, so a third ends the process at once.
void catchStopRequests();

// How many stop requests have arrived.
int stopRequests();

// Waits up to `milliseconds`; returns early, with true, once a stop request has arrived.
bool waitForStopRequest(int milliseconds);

} // namespace console
