// A worker of a parallel installation: this program started again to install one probe,
// so that a crash, a hang or a failure stays with that probe. The coordinator writes its
// stop requests to the worker's standard input and reads the worker's JSON lines from
// its standard output; the worker's standard error is discarded, it inherits nothing
// but these three, and the worker is out
// of reach of the terminal's Ctrl+C and hang-up (its own process group on POSIX, no
// console on Windows), so that only the coordinator decides what a stop request means.
#pragma once

#include <memory>
#include <string>
#include <vector>

class WorkerProcess {
public:
    // Starts this program with `args` (after the program name). Throws HException with
    // the system's reason when it cannot.
    explicit WorkerProcess(const std::vector<std::string>& args);
    // Closes both pipes without waiting: a worker still running then sees its input end
    // and finishes the probe in hand as on a lost console, never stranding it.
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // The next line of the worker's output without its line end, blocking until one is
    // there; false once the output has ended. One thread at a time may call it.
    bool readLine(std::string& line);

    // One more stop request; nothing when the worker has gone. Safe beside readLine on
    // another thread.
    void requestStop();

    // Ends the worker at once, whatever it is doing (stopped, hung in a call): its output
    // then ends too. Safe beside readLine on another thread.
    void end();

    // Waits for the worker to end. Empty when it exited by itself with status 0 or 1;
    // otherwise how it ended ("was killed by signal 9", "exited with status 3").
    std::string wait();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
