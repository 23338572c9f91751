// Times the whole installation sequence of a variant's built-in image: against a
// simulated probe on the virtual clock (wall time next to the time the simulated probe
// models), and with --usbfs also through the libusb provider and the real libusb-1.0
// against the same probe served as a usbfs device node, with host CPU time per
// installation, the calls each loader command costs below the Win32 calls, and the
// CPU a wait for a probe that answers after one second costs.
//
//   quorvane-install-benchmark [productId] [runs] [--usbfs]    defaults: 16 (the largest image), 5
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/UsbDeviceEnumeration.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbProvider.h"
#include "sim/UsbBus.h"
#include "sim/usbfs/UsbfsPreload.h"
#include "sim/usbfs/UsbfsServer.h"

namespace {

constexpr const char* serial = "04100001";

double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall time and CPU time (the whole process, and the thread making the Win32 calls)
// of one piece of work.
struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
    double threadCpuMs = 0;
};

Cost measure(const std::function<void()>& work)
{
    const auto wall = std::chrono::steady_clock::now();
    const double process = cpuMs(RUSAGE_SELF);
    const double thread = cpuMs(RUSAGE_THREAD);
    work();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
            cpuMs(RUSAGE_SELF) - process, cpuMs(RUSAGE_THREAD) - thread};
}

std::unique_ptr<HDataLink> openLink(const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(InstallationSequence::linkTimeoutMs);
    return link;
}

// What quorvane-probes install does, over whatever provider is installed.
void install(const FirmwareImageEntry& row, const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link = openLink(device);
    LoaderInfo info;
    loaderGetInfo(link.get(), info);
    InstallationSequence sequence([](int, int, const char*, const char*) {});
    sequence.run(row, device, !info.firmwarePresent(), link);
}

UsbDeviceInfo listedProbe()
{
    for (const UsbDeviceInfo& device : enumerateUsbDevices(0))
        if (device.serialNumber() == serial)
            return device;
    throw HException("the probe is not listed");
}

const FirmwareImageEntry& rowOf(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw HException("no built-in image for product id " + std::to_string(device.productId));
    return *row;
}

void checkFlash(const std::vector<std::uint8_t>& flashed, const FirmwareImageEntry& row)
{
    if (!std::equal(flashed.begin(), flashed.end(), row.image) || flashed.size() != row.imageSize)
        throw HException("the probe's flash does not hold the image");
}

struct Run {
    Cost cost;
    double virtualMs = 0;       // simulated probe only
    double callsPerCommand = 0; // below the Win32 calls: pipe requests and controls, or usbfs calls
};

Run simulatedRun(std::uint16_t productId)
{
    auto& clock = emu::Clock::instance();
    clock.useVirtualTime();
    clock.clearEvents();
    sim::UsbBus bus;
    emu::DeviceProvider* previous = emu::setDeviceProvider(&bus);
    sim::Probe& probe = bus.plug(sim::ProbeSpec{.productId = productId, .serial = serial,
                                                .firmware = sim::Firmware::older});
    const UsbDeviceInfo device = listedProbe();
    const FirmwareImageEntry& row = rowOf(device);

    Run run;
    const emu::Clock::Nanos virtualStart = clock.now();
    run.cost = measure([&] { install(row, device); });
    run.virtualMs = static_cast<double>(clock.now() - virtualStart) / 1e6;
    checkFlash(probe.flash(row.loadAddress, row.imageSize), row);
    run.callsPerCommand =
        static_cast<double>(probe.readRequests().size() + probe.writeRequests().size() + probe.controlLog().size()) /
        static_cast<double>(probe.commandLog().size());
    emu::closeAllHandles();
    emu::setDeviceProvider(previous);
    bus.clear();
    clock.clearEvents();
    return run;
}

// The emulation over real USB through libusb-1.0, as the programs run it.
class RealUsb {
public:
    RealUsb()
    {
        emu::Clock& clock = emu::Clock::instance();
        clock.useSteadyTime();
        clock.clearEvents();
        clock.setEventHandler([this](emu::Clock::Nanos deadline) { provider_.handleEventsUntil(deadline); });
        previous_ = emu::setDeviceProvider(&provider_);
    }
    ~RealUsb()
    {
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
        emu::Clock::instance().setEventHandler(nullptr);
    }
    RealUsb(const RealUsb&) = delete;
    RealUsb& operator=(const RealUsb&) = delete;

private:
    usbhost::LibusbProvider provider_;
    emu::DeviceProvider* previous_ = nullptr;
};

Run usbfsRun(sim::usbfs::UsbfsServer& server, std::uint16_t productId)
{
    sim::ProbeSpec spec{.productId = productId, .serial = serial, .firmware = sim::Firmware::older};
    spec.timing = sim::usbfs::fastTiming();
    const auto port = server.plug(spec);
    Run run;
    {
        RealUsb usb;
        const UsbDeviceInfo device = listedProbe();
        const FirmwareImageEntry& row = rowOf(device);
        server.resetCounters();
        run.cost = measure([&] { install(row, device); });
        std::size_t commands = 0;
        server.withProbe(port, [&](sim::Probe& probe) {
            checkFlash(probe.flash(row.loadAddress, row.imageSize), row);
            commands = probe.commandLog().size();
        });
        run.callsPerCommand = static_cast<double>(server.counters().total()) / static_cast<double>(commands);
    }
    server.unplug(port);
    return run;
}

// A get-info whose reply the probe sends one second after the command arrived.
Cost oneSecondWait(sim::usbfs::UsbfsServer& server)
{
    sim::ProbeSpec spec{.productId = 16, .serial = serial};
    spec.timing = sim::usbfs::fastTiming();
    spec.timing.commandLatencyUs = 1'000'000;
    const auto port = server.plug(spec);
    Cost cost;
    {
        RealUsb usb;
        std::unique_ptr<HDataLink> link = openLink(listedProbe());
        LoaderInfo info;
        cost = measure([&] { loaderGetInfo(link.get(), info); });
    }
    server.unplug(port);
    return cost;
}

template <class Field>
void printSpread(const char* what, std::vector<Run> runs, Field field)
{
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return field(a) < field(b); });
    std::printf("  %-34s min %8.1f  median %8.1f  max %8.1f\n", what, field(runs.front()), field(runs[runs.size() / 2]),
                field(runs.back()));
}

void report(const char* title, const std::vector<Run>& runs, const char* callsName)
{
    std::printf("%s\n", title);
    printSpread("wall time per installation (ms)", runs, [](const Run& r) { return r.cost.wallMs; });
    printSpread("host CPU per installation (ms)", runs, [](const Run& r) { return r.cost.cpuMs; });
    printSpread("... of it the calling thread (ms)", runs, [](const Run& r) { return r.cost.threadCpuMs; });
    std::printf("  %-34s %.1f\n", callsName, runs.front().callsPerCommand);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool usbfs = std::erase(args, std::string("--usbfs")) > 0;
    if (usbfs)
        sim::usbfs::runUnderPreload(argc, argv); // the served probes need umockdev's preload
    const auto productId = static_cast<std::uint16_t>(args.size() > 0 ? std::strtoul(args[0].c_str(), nullptr, 0) : 16);
    const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
    try {
        std::printf("product id %u, %d runs of the whole installation sequence\n\n", productId, runs);
        std::vector<Run> simulated;
        for (int i = 0; i < runs; ++i)
            simulated.push_back(simulatedRun(productId));
        report("simulated probe, virtual clock:", simulated, "pipe requests per loader command");
        std::printf("  %-34s %.1f (the simulated probe's own timing)\n", "virtual time (ms)", simulated.front().virtualMs);
        if (!usbfs)
            return 0;

        sim::usbfs::UsbfsServer server;
        std::vector<Run> served;
        for (int i = 0; i < runs; ++i)
            served.push_back(usbfsRun(server, productId));
        std::printf("\n");
        report("libusb provider, real libusb-1.0, probe served as a usbfs node (instant probe timing):", served,
                "usbfs calls per loader command");
        const Cost wait = oneSecondWait(server);
        std::printf("\na wait for a reply the probe sends after 1 s:\n");
        std::printf("  wall %.0f ms, host CPU %.1f ms, of it the calling thread %.1f ms\n", wait.wallMs, wait.cpuMs,
                    wait.threadCpuMs);
    } catch (const HException& e) {
        std::fprintf(stderr, "installation failed: %s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
