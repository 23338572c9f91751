// Running workers side by side: one reader thread per worker turns its output into
// events, and the coordinator's own thread handles them, so the output and the device
// layer (used only to list probes) stay on one thread.
#include "Coordinator.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "JsonInstallOutput.h"
#include "ProbeSelection.h"
#include "StopRequests.h"
#include "WorkerProcess.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/HException.h"
#include "page/InstallationSequence.h"

using json = nlohmann::json;

namespace {

// How often the coordinator looks at stop requests while waiting for events: a signal
// cannot wake a condition variable.
constexpr int stopCheckMs = 100;

// More than two would be the third Ctrl+C, which ends the coordinator itself.
constexpr int maxStopsTold = 2;

// A worker told to abandon its probe does so at its next chunk, which comes in well
// under a second on any probe; one that says nothing for this long after is ended.
constexpr int abandonGraceMs = 10'000;

FirmwareVersion firmwareOf(const json& value)
{
    FirmwareVersion version;
    if (!value.is_object() || !value.value("present", false))
        return version;
    version.present = true;
    version.major = value.value<std::uint16_t>("major", 0);
    version.minor = value.value<std::uint16_t>("minor", 0);
    version.text = value.value("text", "");
    return version;
}

// A field of an event, null when it is missing.
json field(const json& value, const char* name)
{
    const auto found = value.find(name);
    return found == value.end() ? json() : *found;
}

ImageSource imageOf(const json& value)
{
    ImageSource image;
    image.version = firmwareOf(value);
    if (value.is_object() && value.contains("path") && value["path"].is_string())
        image.path = value["path"].get<std::string>();
    if (value.is_object() && value.contains("sha256") && value["sha256"].is_string())
        image.sha256 = value["sha256"].get<std::string>();
    return image;
}

} // namespace

int workerSilenceMs()
{
    // Tests (and an operator who knows his probes) may set a shorter limit.
    if (const char* limit = std::getenv("QUORVANE_WORKER_SILENCE_MS")) {
        char* end = nullptr;
        const long value = std::strtol(limit, &end, 10);
        if (end != limit && *end == '\0' && value > 0 && value <= 24L * 3600 * 1000)
            return static_cast<int>(value);
    }
    return 2 * InstallationSequence::linkTimeoutMs + 30'000;
}

struct Coordinator::Worker {
    UsbDeviceInfo device;
    std::size_t slot = 0;
    std::unique_ptr<InstallOutput> output;
    std::unique_ptr<WorkerProcess> process;
    std::thread reader;
    int stopsTold = 0;
    std::chrono::steady_clock::time_point lastHeard;  // its last line, or its start
    bool silenced = false;           // ended by the coordinator for saying nothing
    bool ended = false;              // its output has ended
    std::optional<ProbeResult> result;
};

Coordinator::Coordinator(ParallelOutput& output, std::vector<std::string> workerArgs, int jobs,
                         const StopRequests& stops, int silenceMs)
    : output_(output), workerArgs_(std::move(workerArgs)), jobs_(jobs), stops_(stops), silenceMs_(silenceMs)
{
}

Coordinator::~Coordinator()
{
    // Only on an early end (an exception) are workers still running: each finishes the
    // probe in hand by itself, and its output then ends.
    for (auto& worker : running_)
        if (worker->reader.joinable())
            worker->reader.join();
}

void Coordinator::add(const UsbDeviceInfo& device)
{
    queued_.push_back({device, results_.size()});
    results_.emplace_back();
    startQueued();
}

bool Coordinator::inHand(const std::string& devicePath) const
{
    for (const Queued& q : queued_)
        if (q.device.devicePath() == devicePath)
            return true;
    for (const auto& worker : running_)
        if (worker->device.devicePath() == devicePath)
            return true;
    return false;
}

std::vector<ProbeResult> Coordinator::results() const
{
    std::vector<ProbeResult> done;
    for (const auto& result : results_)
        if (result)
            done.push_back(*result);
    return done;
}

void Coordinator::record(std::size_t slot, const ProbeResult& result)
{
    results_[slot] = result;
    // A result that standard output could not show goes to standard error.
    if (stops_.outputLost())
        stops_.tell(result);
}

void Coordinator::startQueued()
{
    while (!queued_.empty() && static_cast<int>(running_.size()) < jobs_ && stops_() == 0) {
        const Queued next = queued_.front();
        queued_.pop_front();
        auto worker = std::make_unique<Worker>();
        worker->device = next.device;
        worker->slot = next.slot;
        worker->output = output_.probe(next.device);
        std::vector<std::string> args{"install", "--json", "--worker=" + next.device.devicePath()};
        args.insert(args.end(), workerArgs_.begin(), workerArgs_.end());
        try {
            worker->process = std::make_unique<WorkerProcess>(args);
        } catch (const HException& e) {
            ProbeResult failed;
            failed.device = next.device;
            failed.row = findFirmwareImage(next.device);
            failed.status = ProbeStatus::failed;
            failed.message = e.message();
            worker->output->result(failed);
            record(next.slot, failed);
            continue;
        }
        worker->lastHeard = std::chrono::steady_clock::now();
        Worker* w = worker.get();
        WorkerProcess* process = w->process.get();
        w->reader = std::thread([this, w, process] {
            std::string line;
            while (process->readLine(line)) {
                const std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back({w, line, false});
                arrived_.notify_one();
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({w, {}, true});
            arrived_.notify_one();
        });
        running_.push_back(std::move(worker));
    }
}

void Coordinator::passOnStops()
{
    const int stops = stops_();
    if (stops == stopsSeen_)
        return;
    if (stopsSeen_ == 0 && !running_.empty())
        output_.stopping();
    stopsSeen_ = stops;
    for (auto& worker : running_) {
        while (worker->stopsTold < std::min(stops, maxStopsTold)) {
            worker->process->requestStop();
            ++worker->stopsTold;
            // The grace to abandon counts from being told, not from its last line.
            worker->lastHeard = std::chrono::steady_clock::now();
        }
    }
    // Nothing further starts: the probes still waiting are reported as not reached.
    while (!queued_.empty()) {
        const Queued next = queued_.front();
        queued_.pop_front();
        ProbeResult stopped;
        stopped.device = next.device;
        stopped.row = findFirmwareImage(next.device);
        stopped.status = ProbeStatus::stopped;
        stopped.message = "stopped by request before its turn";
        output_.probe(next.device)->result(stopped);
        record(next.slot, stopped);
    }
}

void Coordinator::run(int milliseconds)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        passOnStops();
        startQueued();
        std::deque<Event> ready;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (events_.empty()) {
                if (idle() || clock::now() >= deadline)
                    return;
                arrived_.wait_until(lock, std::min(deadline, clock::now() + std::chrono::milliseconds(stopCheckMs)));
            }
            ready.swap(events_);
        }
        for (const Event& event : ready)
            handle(event);
        endSilentWorkers();
    }
}

void Coordinator::endSilentWorkers()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& worker : running_) {
        if (worker->silenced)
            continue;
        const int limit = worker->stopsTold >= maxStopsTold ? std::min(silenceMs_, abandonGraceMs) : silenceMs_;
        if (now - worker->lastHeard > std::chrono::milliseconds(limit)) {
            // Its output ends with it, and conclude() reports it.
            worker->silenced = true;
            worker->process->end();
        }
    }
}

void Coordinator::finish()
{
    while (!idle())
        run(60'000);
}

void Coordinator::handle(const Event& event)
{
    Worker& worker = *event.worker;
    worker.lastHeard = std::chrono::steady_clock::now();
    if (!event.ended)
        return relay(worker, event.line);
    conclude(worker);
    running_.remove_if([&](const std::unique_ptr<Worker>& w) { return w.get() == &worker; });
}

void Coordinator::relay(Worker& worker, const std::string& line)
{
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object() || worker.result)
        return;
    const std::string event = value.value("event", "");
    InstallOutput& out = *worker.output;
    const FirmwareImageEntry* row = findFirmwareImage(worker.device);
    if (event == "start" && row) {
        out.starting(worker.device, *row, imageOf(value.value("image", json())));
    } else if (event == "phase") {
        if (const auto phase = phaseNamed(value.value("phase", "")))
            out.phase(*phase, value.value("text", ""),
                      field(value, "total").is_number() ? field(value, "total").get<std::uint64_t>() : 0);
    } else if (event == "progress") {
        out.advanced(value.value<std::uint64_t>("done", 0));
    } else if (event == "note") {
        out.note(value.value("text", ""));
    } else if (event == "stopping") {
        out.stopping();
    } else if (event == "result" || event == "error") {
        ProbeResult result;
        result.device = worker.device;
        result.row = row;
        result.status = ProbeStatus::failed;
        result.message = field(value, "error").is_string() ? field(value, "error").get<std::string>() : std::string();
        if (event == "result") {
            result.status = statusNamed(value.value("status", "")).value_or(ProbeStatus::failed);
            if (field(value, "previous").is_object())
                result.previous = firmwareOf(field(value, "previous"));
            if (field(value, "image").is_object())
                result.image = imageOf(field(value, "image"));
        }
        worker.result = result;
        out.result(result);
        record(worker.slot, result);
    }
}

void Coordinator::conclude(Worker& worker)
{
    worker.reader.join();
    const std::string how = worker.process->wait();
    if (worker.result)
        return;
    // A worker that crashed or was killed has said nothing more: what it did to the
    // probe is unknown, and the user learns how to find out.
    ProbeResult lost;
    lost.device = worker.device;
    lost.row = findFirmwareImage(worker.device);
    lost.status = ProbeStatus::failed;
    const std::string again =
        "run 'quorvane-probes install " + printable(worker.device.serialNumber()) + "' to be sure of the probe's firmware";
    lost.message = worker.silenced ? "its installation process stopped answering; " + again
                                   : "its installation process " + (how.empty() ? std::string("ended") : how) +
                                         " before the installation ended; " + again;
    worker.output->result(lost);
    record(worker.slot, lost);
}
