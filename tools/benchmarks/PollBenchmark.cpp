// The CPU cost of one tick of the window's poll (the walk with its property reads and
// instance-id parsing, the vendor filter and the page decision) next to a bare SetupAPI
// walk of the same interfaces, with 1, 16 and 127 probes attached. With --usbfs also
// the poll through the libusb provider, against probes served as usbfs nodes, next to a
// bare libusb-1.0 device listing with descriptor reads of the same devices (1, 16 and
// 126 probes: the served probes share one bus, and a bus holds 126 devices besides its
// root hub), and the poll of one probe on a desk of 16 other makers' devices, with what
// it did to their nodes.
//
//   quorvane-poll-benchmark [--usbfs] [--summary FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkSummary.h"
#include "MedianReporter.h"
#include "discovery/InterfaceClass.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "page/PollDecision.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbProvider.h"
#include "platform/win32.h"
#include "sim/UsbBus.h"
#include "sim/usbfs/UsbfsPreload.h"
#include "sim/usbfs/UsbfsServer.h"

namespace {

// The simulated bus of the SetupAPI rows has no address space, as Windows' walk spans
// every host controller: its full walk is the goal's 127 interfaces. The usbfs server
// serves one bus, whose device numbers 2-127 leave room for 126 probes beside the root
// hub (number 1), so its full walk is a full bus.
constexpr std::array<int, 3> setupApiCounts{1, 16, 127};
constexpr std::array<int, 3> usbfsCounts{1, 16, 126};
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

// `count` probes served as usbfs nodes, listed through the libusb provider as the
// programs run it on Linux, and a libusb context of its own for the bare listing.
class ServedProbes {
public:
    explicit ServedProbes(int count)
    {
        emu::Clock::instance().useSteadyTime();
        for (int i = 0; i < count; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "M6%06d", i);
            server_.plug(sim::ProbeSpec{.productId = 6, .serial = serial, .firmware = sim::Firmware::builtIn,
                                        .timing = sim::usbfs::fastTiming()});
        }
        provider_ = std::make_unique<usbhost::LibusbProvider>();
        previous_ = emu::setDeviceProvider(provider_.get());
        if (libusb_init(&bare_) != LIBUSB_SUCCESS)
            bare_ = nullptr;
    }
    ~ServedProbes()
    {
        if (bare_)
            libusb_exit(bare_);
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
        provider_.reset(); // libusb ends before the devices leave
    }
    ServedProbes(const ServedProbes&) = delete;
    ServedProbes& operator=(const ServedProbes&) = delete;

    libusb_context* bareContext() const { return bare_; }

private:
    sim::usbfs::UsbfsServer server_;
    std::unique_ptr<usbhost::LibusbProvider> provider_;
    emu::DeviceProvider* previous_ = nullptr;
    libusb_context* bare_ = nullptr;
};

// One probe among 16 devices of other makers, served as usbfs nodes and polled through
// the libusb provider: what the poll costs, and what it does to the other devices'
// nodes, which it must never open.
class ServedDesk {
public:
    static constexpr int foreignDevices = 16;

    ServedDesk()
    {
        emu::Clock::instance().useSteadyTime();
        for (int i = 0; i < foreignDevices; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "OTHER%04d", i);
            foreign_.push_back(server_.plugForeign({.vendorId = static_cast<std::uint16_t>(0x1000 + i),
                                                    .productId = 0x0100,
                                                    .serial = serial}));
        }
        probe_ = server_.plug(sim::ProbeSpec{.productId = 6, .serial = "M6000000", .firmware = sim::Firmware::builtIn,
                                             .timing = sim::usbfs::fastTiming()});
        provider_ = std::make_unique<usbhost::LibusbProvider>();
        previous_ = emu::setDeviceProvider(provider_.get());
        if (libusb_init(&bare_) != LIBUSB_SUCCESS)
            bare_ = nullptr;
    }
    ~ServedDesk()
    {
        if (bare_)
            libusb_exit(bare_);
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
        provider_.reset();
    }
    ServedDesk(const ServedDesk&) = delete;
    ServedDesk& operator=(const ServedDesk&) = delete;

    // Opens and control requests on the other makers' nodes, and opens of the probe's.
    struct Touched {
        double foreignOpens = 0;
        double foreignControlRequests = 0;
        double probeOpens = 0;
    };
    libusb_context* bareContext() const { return bare_; }

    Touched touched() const
    {
        Touched sum;
        for (const auto port : foreign_) {
            const sim::usbfs::NodeCounters counted = server_.nodeCounters(port);
            sum.foreignOpens += static_cast<double>(counted.opens);
            sum.foreignControlRequests += static_cast<double>(counted.controlRequests);
        }
        sum.probeOpens = static_cast<double>(server_.nodeCounters(probe_).opens);
        return sum;
    }

private:
    sim::usbfs::UsbfsServer server_;
    std::vector<sim::usbfs::UsbfsServer::Port> foreign_;
    sim::usbfs::UsbfsServer::Port probe_ = 0;
    std::unique_ptr<usbhost::LibusbProvider> provider_;
    emu::DeviceProvider* previous_ = nullptr;
    libusb_context* bare_ = nullptr;
};

// libusb-1.0 alone: the device list, each device's descriptor and its place on the
// bus, nothing opened and nothing named. What any listing of these devices needs.
std::size_t bareLibusbListing(libusb_context* context)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    std::size_t listed = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS)
            continue;
        std::array<std::uint8_t, 8> ports{};
        const int depth = libusb_get_port_numbers(list[i], ports.data(), static_cast<int>(ports.size()));
        benchmark::DoNotOptimize(ports);
        benchmark::DoNotOptimize(depth);
        if (libusb_get_bus_number(list[i]) != 0 && libusb_get_device_address(list[i]) != 0
            && descriptor.idProduct == 6)
            ++listed;
    }
    if (list)
        libusb_free_device_list(list, 1);
    return listed;
}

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
// 128 interfaces) that reading the clock does not count. bareWalk returns how many
// probes it found.
void timePairs(benchmark::State& state, int count, const std::function<std::size_t()>& bareWalk)
{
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
                complete = (polls ? pollOnce(count) : bareWalk() == static_cast<std::size_t>(count)) && complete;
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

void pollAgainstWalk(benchmark::State& state, int count)
{
    AttachedProbes probes(count);
    const GUID& classGuid = interfaceClassGuid(0);
    timePairs(state, count, [&classGuid] { return bareWalk(classGuid); });
}

void libusbPollAgainstListing(benchmark::State& state, int count)
{
    ServedProbes probes(count);
    if (!probes.bareContext()) {
        state.SkipWithError("libusb-1.0 did not start");
        return;
    }
    pollOnce(count); // the provider reads each probe's strings once, at its first listing
    timePairs(state, count, [&probes] { return bareLibusbListing(probes.bareContext()); });
}

void libusbPollOnADesk(benchmark::State& state)
{
    ServedDesk desk;
    if (!desk.bareContext()) {
        state.SkipWithError("libusb-1.0 did not start");
        return;
    }
    pollOnce(1); // the first poll reads the probe's strings (from sysfs)
    const ServedDesk::Touched before = desk.touched();
    double cpu = 0;
    double bare = 0;
    std::int64_t polls = 0;
    for (auto _ : state) {
        double start = threadCpuNanos();
        if (!pollOnce(1))
            state.SkipWithError("the probe was not found");
        cpu += threadCpuNanos() - start;
        start = threadCpuNanos();
        if (bareLibusbListing(desk.bareContext()) != 1)
            state.SkipWithError("the bare listing did not find the probe");
        bare += threadCpuNanos() - start;
        ++polls;
    }
    const ServedDesk::Touched after = desk.touched();
    const double n = polls > 0 ? static_cast<double>(polls) : 1;
    state.counters["poll_us"] = cpu / n / 1000.0;
    state.counters["bare_us"] = bare / n / 1000.0;
    state.counters["foreign_opens"] = (after.foreignOpens - before.foreignOpens) / n;
    state.counters["foreign_controls"] = (after.foreignControlRequests - before.foreignControlRequests) / n;
    state.counters["probe_opens"] = (after.probeOpens - before.probeOpens) / n;
}

const char* const deskName = "libusb_poll_on_a_desk/1_probe_16_foreign";

void reportDesk(MedianReporter& reporter, const std::string& summary)
{
    MedianReporter::Median median = reporter.median(deskName);
    if (median.counters["poll_us"] == 0)
        return; // filtered out
    std::printf("\nOne probe among %d devices of other makers, polled over libusb/usbfs, medians\n"
                "goal: no open of, and no control request to, another maker's device\n",
                ServedDesk::foreignDevices);
    std::printf("  %-10s %14s %16s %20s %12s\n", "poll us", "bare list us", "foreign opens", "foreign control req.",
                "probe opens");
    std::printf("  %-10.2f %14.2f %16.3f %20.3f %12.3f   (per poll)\n", median.counters["poll_us"],
                median.counters["bare_us"], median.counters["foreign_opens"], median.counters["foreign_controls"],
                median.counters["probe_opens"]);
    const std::string figure = "poll tick over libusb/usbfs, 1 probe and 16 foreign devices";
    appendSummaryRow(summary, {.figure = figure + ": opens of foreign devices per poll",
                               .value = median.counters["foreign_opens"],
                               .baseline = "none",
                               .baselineValue = 0,
                               .unit = "opens",
                               .goal = "0",
                               .met = median.counters["foreign_opens"] == 0});
    appendSummaryRow(summary, {.figure = figure + ": control requests to foreign devices per poll",
                               .value = median.counters["foreign_controls"],
                               .baseline = "none",
                               .baselineValue = 0,
                               .unit = "requests",
                               .goal = "0",
                               .met = median.counters["foreign_controls"] == 0});
    appendFigureRow(summary, figure + ": opens of the probe per poll", median.counters["probe_opens"], "none", 0,
                    "opens");
    appendFigureRow(summary, figure + ": CPU", median.counters["poll_us"], "bare libusb listing",
                    median.counters["bare_us"], "us");
}

// One pair of figures: how it is named, registered and reported.
struct Pairing {
    const char* prefix;
    void (*run)(benchmark::State&, int);
    const char* baseline;
    const char* summaryFigure;
    std::array<int, 3> counts; // the last is the full walk the CPU limit is set for
};

constexpr Pairing setupApiPairing{"poll_vs_bare_walk", pollAgainstWalk, "bare SetupAPI walk", "poll tick",
                                  setupApiCounts};
constexpr Pairing libusbPairing{"libusb_poll_vs_bare_listing", libusbPollAgainstListing,
                                "bare libusb listing", "poll tick over libusb/usbfs", usbfsCounts};

std::string name(const Pairing& pairing, int count)
{
    return std::string(pairing.prefix) + "/" + std::to_string(count) + (count == 1 ? "_interface" : "_interfaces");
}

void report(const Pairing& pairing, MedianReporter& reporter, const std::string& summary)
{
    const int full = pairing.counts.back();
    std::printf("\nCPU per poll against a %s, medians (the ratio: of each repetition's own)\n"
                "goal: at most %.1fx, and under %.1f ms at %d interfaces\n",
                pairing.baseline, ratioGoal, cpuGoalMs, full);
    std::printf("  %-12s %14s %14s %8s\n", "interfaces", "poll us", "bare walk us", "ratio");
    for (const int count : pairing.counts) {
        MedianReporter::Median median = reporter.median(name(pairing, count));
        const double poll = median.counters["poll_us"];
        const double walk = median.counters["walk_us"];
        // The median of each repetition's own ratio: its batches of polls and walks ran
        // side by side, so load from other processes cancels out of it.
        const double ratio = median.counters["ratio"];
        if (poll == 0 || walk == 0 || ratio == 0)
            continue;
        std::printf("  %-12d %14.2f %14.2f %7.2fx\n", count, poll, walk, ratio);
        const std::string figure =
            std::string(pairing.summaryFigure) + ", " + std::to_string(count) + " interface" + (count == 1 ? "" : "s");
        appendSummaryRow(summary,
                         {.figure = figure + ": CPU",
                          .value = poll,
                          .baseline = pairing.baseline,
                          .baselineValue = walk,
                          .unit = "us",
                          .goal = "<= 1.5x",
                          .met = ratio <= ratioGoal},
                         ratio);
        // The CPU goal is set for a full walk.
        if (count == full)
            appendSummaryRow(summary, {.figure = figure + ": CPU against its limit",
                                       .value = poll / 1000.0,
                                       .baseline = "limit",
                                       .baselineValue = cpuGoalMs,
                                       .unit = "ms",
                                       .goal = "< 1.0x",
                                       .met = poll / 1000.0 < cpuGoalMs});
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string summary = takeSummaryOption(args, "quorvane-poll-benchmark");
    const bool usbfs = std::erase(args, std::string("--usbfs")) > 0;
    if (usbfs)
        sim::usbfs::runUnderPreload(argc, argv); // the served probes need umockdev's preload

    std::vector<Pairing> pairings{setupApiPairing};
    if (usbfs)
        pairings.push_back(libusbPairing);
    for (const Pairing& pairing : pairings)
        for (const int count : pairing.counts)
            benchmark::RegisterBenchmark(name(pairing, count).c_str(), pairing.run, count)
                ->Unit(benchmark::kMicrosecond);
    if (usbfs)
        benchmark::RegisterBenchmark(deskName, libusbPollOnADesk)->Unit(benchmark::kMicrosecond);
    MedianReporter reporter;
    if (!runWithMedians(argv[0], args, reporter))
        return 2;
    for (const Pairing& pairing : pairings)
        report(pairing, reporter, summary);
    if (usbfs)
        reportDesk(reporter, summary);
    return 0;
}
