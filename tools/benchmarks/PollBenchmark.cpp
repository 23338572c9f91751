// The CPU cost of one tick of the window's poll (the walk with its property reads and
// instance-id parsing, the vendor filter and the page decision) next to a bare SetupAPI
// walk of the same interfaces, with 1, 16 and 127 probes attached.
//
//   quorvane-poll-benchmark [--summary FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchmarkSummary.h"
#include "MedianReporter.h"
#include "discovery/InterfaceClass.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "page/PollDecision.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"
#include "sim/UsbBus.h"

namespace {

constexpr int interfaceCounts[] = {1, 16, 127};
constexpr double cpuGoalMs = 0.5;
constexpr double ratioGoal = 1.5;

// A bus with `count` probes, installed as the emulation's device provider for the
// benchmark's life. The poll's walk runs on the program's steady clock.
class AttachedProbes {
public:
    explicit AttachedProbes(int count)
    {
        emu::Clock::instance().useSteadyTime();
        previous_ = emu::setDeviceProvider(&bus_);
        for (int i = 0; i < count; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "M6%06d", i);
            bus_.plug(sim::ProbeSpec{.productId = 6, .serial = serial, .firmware = sim::Firmware::builtIn});
        }
    }
    ~AttachedProbes()
    {
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
    }
    AttachedProbes(const AttachedProbes&) = delete;
    AttachedProbes& operator=(const AttachedProbes&) = delete;

private:
    sim::UsbBus bus_;
    emu::DeviceProvider* previous_ = nullptr;
};

// The SetupAPI calls alone: the set, each interface and its path, nothing read further
// and nothing parsed. What any enumeration of these devices cannot do without.
std::size_t bareWalk(const GUID& classGuid)
{
    HDEVINFO set = SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    std::array<std::uint64_t, 64> storage{};
    std::size_t walked = 0;
    for (DWORD index = 0; index < maxInterfacesPerWalk; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &classGuid, index, &interfaceData))
            break;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &size, nullptr);
        if (size > sizeof storage)
            continue;
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, size, nullptr, nullptr))
            ++walked;
        benchmark::DoNotOptimize(storage);
    }
    SetupDiDestroyDeviceInfoList(set);
    return walked;
}

// One poll as the window's timer runs it.
bool pollOnce(int count)
{
    const std::vector<UsbDeviceInfo> devices = attachedQuorvaneDevices();
    const PollDecision decision = decidePoll(devices, false, std::string(), true);
    benchmark::DoNotOptimize(decision);
    return devices.size() == static_cast<std::size_t>(count);
}

double threadCpuNanos()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Polls and bare walks in alternating batches on the same thread, each batch timed by
// the thread's CPU clock: both meet the same load from other processes and the same
// caches, so their ratio holds up on a busy machine. Batches are long enough (some
// 128 interfaces) that reading the clock does not count.
void pollAgainstWalk(benchmark::State& state, int count)
{
    AttachedProbes probes(count);
    const GUID& classGuid = interfaceClassGuid(0);
    const int batch = std::max(1, 128 / count);
    double pollNanos = 0;
    double walkNanos = 0;
    bool pollFirst = true;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            const bool polls = (half == 0) == pollFirst;
            const double start = threadCpuNanos();
            bool complete = true;
            for (int i = 0; i < batch; ++i)
                complete = (polls ? pollOnce(count) : bareWalk(classGuid) == static_cast<std::size_t>(count)) && complete;
            (polls ? pollNanos : walkNanos) += threadCpuNanos() - start;
            if (!complete)
                state.SkipWithError("not every probe was found");
        }
        pollFirst = !pollFirst;
    }
    const double ticks = static_cast<double>(state.iterations()) * batch;
    state.counters["poll_us"] = pollNanos / ticks / 1000.0;
    state.counters["walk_us"] = walkNanos / ticks / 1000.0;
    state.counters["ratio"] = walkNanos > 0 ? pollNanos / walkNanos : 0;
}

std::string name(int count)
{
    return "poll_vs_bare_walk/" + std::to_string(count) + (count == 1 ? "_interface" : "_interfaces");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string summary = takeSummaryOption(args, "quorvane-poll-benchmark");

    for (const int count : interfaceCounts) {
        benchmark::RegisterBenchmark(name(count).c_str(), pollAgainstWalk, count)->Unit(benchmark::kMicrosecond);
    }
    MedianReporter reporter;
    if (!runWithMedians(argv[0], args, reporter))
        return 2;

    std::printf("\nCPU per poll against a bare SetupAPI walk, medians (the ratio: of each repetition's own)\n"
                "goal: at most %.1fx, and under %.1f ms at 127 interfaces\n",
                ratioGoal, cpuGoalMs);
    std::printf("  %-12s %14s %14s %8s\n", "interfaces", "poll us", "bare walk us", "ratio");
    for (const int count : interfaceCounts) {
        MedianReporter::Median median = reporter.median(name(count));
        const double poll = median.counters["poll_us"];
        const double walk = median.counters["walk_us"];
        // The median of each repetition's own ratio: its batches of polls and walks ran
        // side by side, so load from other processes cancels out of it.
        const double ratio = median.counters["ratio"];
        if (poll == 0 || walk == 0 || ratio == 0)
            continue;
        std::printf("  %-12d %14.2f %14.2f %7.2fx\n", count, poll, walk, ratio);
        appendSummaryRow(summary,
                         {.figure = "poll tick, " + std::to_string(count) + " interface" + (count == 1 ? "" : "s")
                              + ": CPU",
                          .value = poll,
                          .baseline = "bare SetupAPI walk",
                          .baselineValue = walk,
                          .unit = "us",
                          .goal = "<= 1.5x",
                          .met = ratio <= ratioGoal},
                         ratio);
        // The CPU goal is set for a full walk.
        if (count == 127)
            appendSummaryRow(summary, {.figure = "poll tick, 127 interfaces: CPU against its limit",
                                       .value = poll / 1000.0,
                                       .baseline = "limit",
                                       .baselineValue = cpuGoalMs,
                                       .unit = "ms",
                                       .goal = "< 1.0x",
                                       .met = poll / 1000.0 < cpuGoalMs});
    }
    return 0;
}
