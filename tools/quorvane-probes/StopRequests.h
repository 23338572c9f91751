// What install and watch count as requests to stop: the console's (Ctrl+C, SIGTERM, a
// hang-up, a closed console window) and output that can no longer be written.
#pragma once

#include <functional>
#include <iosfwd>

struct ProbeResult;

// Output nobody can read any more (the reader of a pipe went away, the terminal hung
// up) counts as one request to stop, like a first Ctrl+C, and never as more: the probe
// in hand finishes, since cutting it short after its erase would leave it without
// firmware, and nothing further is started. A hang-up that also breaks the terminal's
// output is still one request. Kept apart from the commands so that a coordinator of
// several installations can count stops the same way.
class StopRequests {
public:
    // `console` counts the console's requests; `out` is where results go, `err` where
    // problems go (often still the terminal when `out` was a pipe). `out` is flushed at
    // every count, so that output nobody reads is found at once, unless its writer
    // flushes it often by itself (`outFlushedByWriter`: a worker holding its progress
    // lines for a fraction of a second), which then finds that.
    StopRequests(std::function<int()> console, std::ostream& out, std::ostream& err, bool outFlushedByWriter = false);

    // Requests so far. The first time `out` is found broken, says so on `err`.
    int operator()() const;

    // Whether `out` can no longer be written; the results it could not show then go to
    // `err` (tell), and the command ends non-zero.
    bool outputLost() const;

    // A result that `out` could not show, as one line on `err`.
    void tell(const ProbeResult& result) const;

private:
    std::function<int()> console_;
    std::ostream& out_;
    std::ostream& err_;
    bool outFlushedByWriter_;
    mutable bool lost_ = false;
};
