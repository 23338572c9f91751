// Installs several probes at the same time, each by a worker process of its own (this
// program, installing one probe and reporting JSON lines): a crash, a hang, a failure
// or an unplugged cable stays with that probe. The coordinator starts workers up to
// the run's number of jobs, passes their events on to the output as they come, tells
// them of stop requests, and collects their results.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ParallelOutput.h"

class StopRequests;
class WorkerProcess;

// The longest a worker legitimately says nothing. Between two of its lines there is at
// most one loader command: a write and a read on the link, each bounded by the link's
// time-out (InstallationSequence::linkTimeoutMs, 60 s), so 120 s; the pauses between
// commands (busy replies, the reopen countdown) are not silent, since a worker reports
// each second of them. Half a minute more for a computer under load: 150 s.
int workerSilenceMs();

class Coordinator {
public:
    // `workerArgs`: what every worker is given besides the probe (--force, --image=...).
    // `stops` is the one place that counts stop requests: the first lets the running
    // installations finish and starts no new one, the second has every running one
    // abandoned at its next chunk.
    // A worker that says nothing for `silenceMs` (workerSilenceMs: longer than any
    // installation legitimately stays silent), or for ten seconds once told to abandon
    // its probe, is ended and its probe reported failed.
    Coordinator(ParallelOutput& output, std::vector<std::string> workerArgs, int jobs, const StopRequests& stops,
                int silenceMs);
    // Waits for the workers' output to end (they have been told of any stop).
    ~Coordinator();
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // Queues a probe; it starts once fewer than `jobs` are running.
    void add(const UsbDeviceInfo& device);
    // Runs for `milliseconds`, or less once nothing is running or queued, or once a stop
    // is requested while nothing is running.
    void run(int milliseconds);
    // Runs until every probe added has its result.
    void finish();
    // Whether a probe at this device path is queued or being installed.
    bool inHand(const std::string& devicePath) const;
    // Every result so far, in the order the probes were added.
    std::vector<ProbeResult> results() const;

    struct Worker;

private:
    struct Event {
        Worker* worker;
        std::string line;
        bool ended;
    };

    bool idle() const { return running_.empty() && queued_.empty(); }
    void startQueued();
    void passOnStops();
    void endSilentWorkers();
    void handle(const Event& event);
    void relay(Worker& worker, const std::string& line);
    void conclude(Worker& worker);
    void record(std::size_t slot, const ProbeResult& result);

    ParallelOutput& output_;
    std::vector<std::string> workerArgs_;
    int jobs_;
    const StopRequests& stops_;
    int silenceMs_;
    int stopsSeen_ = 0;

    struct Queued {
        UsbDeviceInfo device;
        std::size_t slot;
    };
    std::deque<Queued> queued_;
    std::list<std::unique_ptr<Worker>> running_;
    std::vector<std::optional<ProbeResult>> results_;

    // Filled by the workers' reader threads, emptied by run().
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
};
