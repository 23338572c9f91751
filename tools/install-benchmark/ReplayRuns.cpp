// Installations against a replayed probe on the virtual clock.
#include "ReplayRuns.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "BenchmarkSummary.h"
#include "Installation.h"
#include "discovery/UsbDeviceInfo.h"
#include "link/HException.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "sim/UsbBus.h"
#include "sim/replay/ReplayedProbe.h"
#include "sim/replay/TraceFile.h"

namespace {

// The recorded installation's span: from the probe's first transfer to its last.
double recordedMs(const sim::replay::RecordedProbe& probe)
{
    // A negative first means that no step has been seen yet.
    double first = -1, last = 0;
    for (const auto& appearance : probe.appearances)
        for (const auto& step : appearance.steps) {
            // timeMs marks the end of a transfer, so its start is found by subtracting the
            // duration. A first transfer ending at 12 ms after 2 ms and a last one ending at 50 ms
            // give a span of 40 ms.
            const double started = step.transfer.timeMs - step.transfer.durationMs;
            if (first < 0 || started < first)
                first = started;
            last = std::max(last, step.transfer.timeMs);
        }
    return first < 0 ? 0 : last - first;
}

// One replay's two measures: what the host spent, and how far the virtual clock moved meanwhile.
struct ReplayCost {
    HostCost cost;
    double replayedMs = 0;
};

// Puts a fresh replayed probe on a bus of its own, makes that bus the device provider, times one
// installation and then restores the previous provider. Each call starts the trace from its
// beginning.
ReplayCost replayOnce(const sim::replay::RecordedProbe& recorded, const std::string& name)
{
    emu::Clock& clock = emu::Clock::instance();
    clock.useVirtualTime();
    // Events left on the shared clock by earlier work must not fire during this replay.
    clock.clearEvents();
    std::vector<std::string> said;
    sim::UsbBus bus;
    auto probe = std::make_shared<sim::replay::ReplayedProbe>(recorded, name, clock,
                                                              [&said](const std::string& line) { said.push_back(line); });
    bus.addReplay(probe);
    emu::DeviceProvider* previous = emu::setDeviceProvider(&bus);
    ReplayCost run;
    std::string failure;
    try {
        const UsbDeviceInfo device = listedProbe(recorded.name);
        // Read after the probe has been listed, so enumeration does not count towards the replayed
        // time.
        const emu::Clock::Nanos start = clock.now();
        run.cost = measureHostCost([&device] { installBuiltInImage(device); });
        run.replayedMs = static_cast<double>(clock.now() - start) / static_cast<double>(emu::Clock::nanosPerMilli);
    } catch (const HException& e) {
        // The failure is kept rather than thrown on, so that the clean-up below runs and the probe
        // can be asked about a divergence first.
        failure = e.message();
    }
    // Handles are closed while the bus is still the provider and still exists; the provider is
    // switched back only afterwards.
    emu::closeAllHandles();
    emu::setDeviceProvider(previous);
    const auto divergence = probe->divergence();
    bus.removeReplay(*probe);
    clock.clearEvents();
    // A divergence is reported ahead of the failure, since it may be the cause. A failure without
    // one means the replay followed the trace to that point.
    if (divergence)
        throw HException("the installation parted from the trace: " + *divergence);
    if (!failure.empty())
        throw HException(failure + " (as in the trace)");
    return run;
}

} // namespace

void benchReplayRuns(const std::string& trace, int runs, const std::string& summary)
{
    std::string error;
    const auto probes = sim::replay::readReplayTrace(trace, "", error);
    if (!probes)
        throw HException(error);
    // This refers into probes, which therefore has to live until the end of the function.
    const sim::replay::RecordedProbe& recorded = probes->front();
    const std::string name = std::filesystem::path(trace).filename().string();
    std::vector<double> cpu, wall, replayed;
    for (int i = 0; i < runs; ++i) {
        const ReplayCost run = replayOnce(recorded, name);
        cpu.push_back(run.cost.cpuMs);
        wall.push_back(run.cost.wallMs);
        replayed.push_back(run.replayedMs);
    }
    const double recordedSpan = recordedMs(recorded);
    std::printf("Installation against probe %s replayed from %s, virtual clock, %d runs, medians:\n", recorded.name.c_str(),
                name.c_str(), runs);
    std::printf("  %12s %10s %14s %14s %11s\n", "host CPU ms", "wall ms", "replayed ms", "recorded ms", "CPU/device");
    // The last column is the host's CPU time as a share of the recorded time: 30 ms against 6000
    // ms prints 0.500%. A trace without steps has a span of 0 and prints 0 instead of dividing by
    // it.
    std::printf("  %12.2f %10.2f %14.1f %14.1f %10.3f%%\n", median(cpu), median(wall), median(replayed), recordedSpan,
                recordedSpan > 0 ? 100.0 * median(cpu) / recordedSpan : 0.0);
    appendFigureRow(summary, "installation replayed from " + name + ": host CPU", median(cpu),
                    "the recorded installation's time", recordedSpan, "ms");
}
