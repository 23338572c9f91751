// The console quorvane-probes runs in: the terminal behind standard output, and the
// user's requests to stop (Ctrl+C, SIGINT, SIGTERM, a hang-up, a closed console window).
#pragma once

namespace console {

// Columns of the terminal that standard output writes to; 0 when it writes elsewhere
// (a pipe, a file), where output stays one plain line per event.
int outputColumns();

// From now on, counts Ctrl+C (SIGINT), SIGTERM and a hang-up (SIGHUP: the terminal or
// the ssh session went away; on Windows, the console window closing) as requests to
// stop. After the second, the system's default action is back, so a third ends the
// process at once. A reader that goes away (SIGPIPE) no longer ends the process: the
// write fails instead, and the caller decides (see StopRequests). A probe is never left
// half-written because its console went away.
void catchStopRequests();

// How many stop requests have arrived.
int stopRequests();

// Waits up to `milliseconds`; returns early, with true, once a stop request has arrived.
bool waitForStopRequest(int milliseconds);

// In a worker of a parallel run (quorvane-probes install --worker): the stop requests
// its coordinator has sent, one byte on standard input each. Standard input ending (the
// coordinator went away) counts as one, as a lost console does, and never as more.
int coordinatorRequests();

// Whether the terminal behind standard output follows cursor movements (ANSI escape
// sequences), which the progress lines of several probes need; on Windows this turns
// them on for the console.
bool enableCursorMovement();

// Says that the work a stop request waits for is done. On Windows a closing console
// window ends the process as soon as its control handler returns, so the handler holds
// on (as long as the system lets it) until this is called; elsewhere it does nothing.
void finishedWork();

} // namespace console
