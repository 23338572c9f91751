// quorvane-probes watch: each probe as it is plugged in, one at a time or side by side.
#include "ProbesCommands.h"

#include <chrono>
#include <ostream>
#include <set>

#include "Coordinator.h"
#include "ProbeSelection.h"

namespace probestool {

namespace {

// watch looks for newly plugged-in probes as often as the window polls.
constexpr int watchPollMs = 1000;

// watch with several probes at the same time: each poll queues the newly plugged probes,
// and the time to the next poll goes to the workers' events.
int watchInParallel(const ProbesCommandLine& line, int jobs, const InstallChoices& choices, std::ostream& out,
                    std::ostream& err, const ProbesConsole& console)
{
    const RunImage image(choices.image);
    const auto output = makeParallelOutput(line, ProbeBoard::Style::station, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    if (!line.json)
        out << "Waiting for Quorvane probes; Ctrl+C stops.\n" << std::flush;
    std::vector<ProbeResult> results;
    {
        Coordinator coordinator(*output, workerArgs(line, image), jobs, stops, workerSilenceMs());
        // Device paths seen at the last poll, as in watch one probe at a time; a probe
        // being installed stays seen even while its restart takes it off the bus.
        std::set<std::string> present;
        while (stops() == 0) {
            std::set<std::string> seen;
            for (const UsbDeviceInfo& probe : attachedProbes()) {
                seen.insert(probe.devicePath());
                if (present.count(probe.devicePath()) == 0 && !coordinator.inHand(probe.devicePath()))
                    coordinator.add(probe);
            }
            for (const std::string& path : present)
                if (coordinator.inHand(path))
                    seen.insert(path);
            present = std::move(seen);
            // Events until the next poll; once nothing is in hand, a plain wait.
            const auto pollStart = std::chrono::steady_clock::now();
            coordinator.run(watchPollMs);
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - pollStart)
                                   .count();
            if (spent < watchPollMs && stops() == 0)
                console.waitForStop(watchPollMs - static_cast<int>(spent));
        }
        coordinator.finish();
        results = coordinator.results();
    }
    output->summary(results);
    return allSucceeded(results) && !stops.outputLost() ? 0 : 1;
}

} // namespace

int watch(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    const int jobs = line.jobs.value_or(maxJobs);
    if (jobs > 1) // a bad image file is said before anything is watched
        return watchInParallel(line, jobs, installChoices(line), out, err, console);
    InstallChoices choices = installChoices(line);
    const auto output = makeOutput(line, TextInstallOutput::Style::station, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    if (!line.json)
        out << "Waiting for Quorvane probes; Ctrl+C stops.\n" << std::flush;
    std::vector<ProbeResult> results;
    // Device paths seen at the last poll: a probe is new once it appears, and again
    // after it has been missing from a poll.
    std::set<std::string> present;
    while (stops() == 0) {
        std::set<std::string> seen;
        for (const UsbDeviceInfo& probe : attachedProbes()) {
            seen.insert(probe.devicePath());
            if (present.count(probe.devicePath()) == 0 && stops() == 0) {
                results.push_back(installer.install(probe));
                tellIfUnseen(stops, results.back());
            }
        }
        present = std::move(seen);
        console.waitForStop(watchPollMs);
    }
    output->summary(results);
    // Stopping is how watch ends; only output that went unseen makes it a failure.
    return allSucceeded(results) && !stops.outputLost() ? 0 : 1;
}

} // namespace probestool
