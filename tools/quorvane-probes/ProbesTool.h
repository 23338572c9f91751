// quorvane-probes: list the attached probes, show their firmware, install firmware into
// one, every one, or each one as it is plugged in.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// What the tool needs from the console it runs in; the defaults suit a pipe that
// nobody interrupts, so tests can run commands in-process.
struct ProbesConsole {
    std::function<int()> columns;           // terminal width of `out`; 0: not a terminal
    std::function<void()> catchStops;       // called before install and watch start
    std::function<int()> stopRequests;      // Ctrl+C / SIGTERM received so far
    std::function<bool(int)> waitForStop;   // watch's pause between polls, cut short by a stop
    std::function<double()> seconds;        // a steady clock for the bar's rate
    std::function<bool()> cursorMovement;   // the terminal redraws lines above the last
    std::function<int()> coordinatorRequests; // a worker's stop requests from its coordinator
};

// Runs one command; `args` excludes the program name. Results and progress go to `out`,
// problems to `err` as one line (with --json, to `out` as a JSON object). Returns the
// process exit code: 0 success, 1 no usable probe or a failure on the device (with
// --all and watch: any probe not installed), 2 a usage error.
int runProbesTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  ProbesConsole console = {});
