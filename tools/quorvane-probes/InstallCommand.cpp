// quorvane-probes install: one probe, every probe one after another or side by side
// (a coordinator and its workers), and the worker's own part.
#include "ProbesCommands.h"

#include <algorithm>
#include <ostream>

#include "Coordinator.h"
#include "JsonInstallOutput.h"
#include "ProbeJson.h"
#include "ProbeSelection.h"
#include "loader/Delay.h"

namespace probestool {

namespace {

// A worker's progress lines reach its coordinator together, at most this often (in
// seconds): a redrawn line per probe needs no more, and every line the coordinator
// reads costs it and its reading thread a wake-up.
constexpr double workerProgressInterval = 0.25;

int installAllInParallel(const ProbesCommandLine& line, const std::vector<UsbDeviceInfo>& probes, int jobs,
                         const InstallChoices& choices, std::ostream& out, std::ostream& err,
                         const ProbesConsole& console)
{
    const RunImage image(choices.image);
    const auto output = makeParallelOutput(line, ProbeBoard::Style::batch, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    std::vector<ProbeResult> results;
    {
        Coordinator coordinator(*output, workerArgs(line, image), jobs, stops, workerSilenceMs());
        for (const UsbDeviceInfo& probe : probes)
            coordinator.add(probe);
        coordinator.finish();
        results = coordinator.results();
    }
    output->summary(results);
    return allSucceeded(results) && stops() == 0 ? 0 : 1;
}

} // namespace

int installOne(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    const Target target = chooseTarget(line.serial);
    const auto output = makeOutput(line, TextInstallOutput::Style::single, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    const ProbeResult result = installer.install(target.device);
    tellIfUnseen(stops, result);
    // A stop request ends the command non-zero even when the probe in hand finished, so
    // that a script installing probe after probe stops too.
    return statusIsSuccess(result.status) && stops() == 0 ? 0 : 1;
}

// A worker of a parallel run: the probe at one device path, as JSON lines on standard
// output. Its stop requests are its coordinator's; a signal of its own (it has none
// from the terminal) or output nobody reads counts as one at most, as a lost console,
// so only the coordinator can have it abandon a probe.
int installAsWorker(const ProbesCommandLine& line, std::ostream& out, std::ostream& err,
                    const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    std::optional<UsbDeviceInfo> device;
    for (const UsbDeviceInfo& probe : attachedProbes())
        if (probe.devicePath() == *line.worker)
            device = probe;
    if (!device)
        throw HException("the probe is no longer attached");
    JsonInstallOutput output(out);
    output.holdProgress(console.seconds, workerProgressInterval);
    // The loader's pauses (busy replies, the countdown before a reopen) last seconds
    // without a chunk done: the worker says it is alive through them, so that only a
    // single transfer can keep it silent, which the coordinator's deadline allows for.
    struct HookGuard {
        ~HookGuard() { setPauseHook({}); }
    } hookGuard;
    double lastAlive = console.seconds();
    setPauseHook([&] {
        const double now = console.seconds();
        if (now - lastAlive >= 1.0) {
            lastAlive = now;
            writeJson(out, {{"event", "alive"}});
        }
    });
    console.catchStops();
    const StopRequests stops(
        [&console] { return std::max(console.coordinatorRequests(), std::min(console.stopRequests(), 1)); }, out,
        err, true);
    ProbeInstaller installer(output, std::move(choices), [&stops] { return stops(); });
    return statusIsSuccess(installer.install(*device).status) ? 0 : 1;
}

int installAll(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    const std::vector<UsbDeviceInfo> probes = attachedProbes();
    if (probes.empty())
        throw HException("no Quorvane probe attached");
    const int jobs = line.jobs.value_or(std::min(static_cast<int>(probes.size()), maxJobs));
    if (jobs > 1)
        return installAllInParallel(line, probes, jobs, choices, out, err, console);
    const auto output = makeOutput(line, TextInstallOutput::Style::batch, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    std::vector<ProbeResult> results;
    for (const UsbDeviceInfo& probe : probes) {
        if (stops() > 0) {
            ProbeResult stopped;
            stopped.device = probe;
            stopped.row = findFirmwareImage(probe);
            stopped.status = ProbeStatus::stopped;
            stopped.message = "stopped by request before its turn";
            output->result(stopped);
            results.push_back(stopped);
            tellIfUnseen(stops, results.back());
            continue;
        }
        results.push_back(installer.install(probe));
        tellIfUnseen(stops, results.back());
    }
    output->summary(results);
    return allSucceeded(results) && stops() == 0 ? 0 : 1;
}

} // namespace probestool
