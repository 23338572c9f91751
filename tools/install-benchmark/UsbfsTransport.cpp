// Real USB code against a served probe: the libusb provider lists and opens it through
// libusb-1.0, whose usbfs calls the server answers from a simulated probe.
#include "UsbfsTransport.h"

#include "discovery/UsbDeviceInfo.h"
#include "link/HDataLink.h"
#include "loader/LoaderProtocol.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbProvider.h"

// The emulation over real USB through libusb-1.0, as the programs run it.
class RealUsb {
public:
    RealUsb()
    {
        emu::Clock& clock = emu::Clock::instance();
        // From here on, a wait on the clock goes through handleEventsUntil() with its deadline, so
        // USB events are handled while the caller waits.
        clock.useSteadyTime();
        clock.clearEvents();
        clock.setEventHandler([this](emu::Clock::Nanos deadline) { provider_.handleEventsUntil(deadline); });
        previous_ = emu::setDeviceProvider(&provider_);
    }
    ~RealUsb()
    {
        // The handles close first, while this provider is still registered. The clock's handler
        // holds `this`, so it has to be gone before provider_ is destroyed, which happens right
        // after this body.
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
        emu::Clock::instance().setEventHandler(nullptr);
    }
    // The handler and the registered provider both point into this object, so a copy would leave
    // them bound to the original.
    RealUsb(const RealUsb&) = delete;
    RealUsb& operator=(const RealUsb&) = delete;

private:
    usbhost::LibusbProvider provider_;
    emu::DeviceProvider* previous_ = nullptr;
};

UsbfsTransport::UsbfsTransport() = default;

UsbfsTransport::~UsbfsTransport()
{
    // port_ holds a value only between plugging and detach(), so a probe already detached isn't
    // unplugged twice.
    if (port_)
        detach();
}

std::string UsbfsTransport::description() const
{
    return "libusb provider, real libusb-1.0, probe served as a usbfs node answering at once\n"
           "(device time: the simulated probe's modelled timing of the same installation; host CPU: the\n"
           "whole process, the server's thread that plays kernel and probe included; CPU/device: the\n"
           "calling thread's, which handles libusb's events itself)";
}

void UsbfsTransport::attach(std::uint16_t productId, const std::string& serial)
{
    sim::ProbeSpec spec{.productId = productId, .serial = serial, .firmware = sim::Firmware::older};
    spec.timing = sim::usbfs::fastTiming();
    port_ = server_.plug(spec);
    // Call detach() before attaching again: a new RealUsb is built before the old one is
    // destroyed, and the old destructor would then clear the new one's handler.
    usb_ = std::make_unique<RealUsb>();
}

std::size_t UsbfsTransport::commandCount() const
{
    std::size_t commands = 0;
    server_.withProbe(*port_, [&commands](sim::Probe& probe) { commands = probe.commandLog().size(); });
    return commands;
}

void UsbfsTransport::startCounting()
{
    server_.resetCounters();
    // Baseline for callsPerCommand(): with 120 commands logged here, 620 later and 1500 calls, the
    // result is 1500 / 500 = 3.
    commandsAtStart_ = commandCount();
}

double UsbfsTransport::callsPerCommand() const
{
    const std::size_t commands = commandCount() - commandsAtStart_;
    return commands ? static_cast<double>(server_.counters().total()) / static_cast<double>(commands) : 0;
}

std::vector<std::uint8_t> UsbfsTransport::flash(std::uint32_t address, std::uint32_t length) const
{
    std::vector<std::uint8_t> bytes;
    server_.withProbe(*port_, [&](sim::Probe& probe) { bytes = probe.flash(address, length); });
    return bytes;
}

void UsbfsTransport::detach()
{
    usb_.reset(); // libusb ends before its device leaves
    server_.unplug(*port_);
    port_.reset();
}

HostCost UsbfsTransport::oneSecondWait()
{
    sim::ProbeSpec spec{.productId = 16, .serial = benchProbeSerial};
    spec.timing = sim::usbfs::fastTiming();
    // Set after fastTiming(), whose assignment replaces the whole timing.
    spec.timing.commandLatencyUs = 1'000'000;
    port_ = server_.plug(spec);
    usb_ = std::make_unique<RealUsb>();
    HostCost cost;
    {
        // The link lives in an inner scope so that it closes before detach() takes the provider
        // and the probe away.
        std::unique_ptr<HDataLink> link = openInstallationLink(listedProbe(benchProbeSerial));
        LoaderInfo info;
        cost = measureHostCost([&] { loaderGetInfo(link.get(), info); });
    }
    detach();
    return cost;
}
