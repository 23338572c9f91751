// A simulated probe on its own bus: the host's work runs for real, the probe's own
// timing (USB rate, command latency, erase and programming) on the virtual clock.
#include "SimulatedBusTransport.h"

#include "platform/emulated/Emulation.h"
#include "sim/UsbBus.h"

namespace {

// Carries the benchmark over a simulated bus that stands in as the emulation's device provider
// between attach and detach. startCounting takes a snapshot of the virtual clock and the probe's
// logs, and deviceMs and callsPerCommand report the difference since then. All of these need an
// attached probe.
std::size_t callsBelow(const sim::Probe& probe)
{
    return probe.readRequests().size() + probe.writeRequests().size() + probe.controlLog().size();
}

} // namespace

SimulatedBusTransport::SimulatedBusTransport() = default;

SimulatedBusTransport::~SimulatedBusTransport()
{
    // detach resets bus_, so a transport that was already detached is not detached twice.
    if (bus_)
        detach();
}

std::string SimulatedBusTransport::description() const
{
    return "simulated probe, virtual clock (device time: the probe's modelled timing)";
}

void SimulatedBusTransport::attach(std::uint16_t productId, const std::string& serial)
{
    emu::Clock& clock = emu::Clock::instance();
    clock.useVirtualTime();
    clock.clearEvents();
    bus_ = std::make_unique<sim::UsbBus>();
    previous_ = emu::setDeviceProvider(bus_.get());
    // The probe belongs to the bus, so this pointer is valid only until bus_ is reset.
    probe_ = &bus_->plug(sim::ProbeSpec{.productId = productId, .serial = serial, .firmware = sim::Firmware::older});
}

void SimulatedBusTransport::startCounting()
{
    start_ = emu::Clock::instance().now();
    callsAtStart_ = callsBelow(*probe_);
    commandsAtStart_ = probe_->commandLog().size();
}

std::optional<double> SimulatedBusTransport::deviceMs() const
{
    return static_cast<double>(emu::Clock::instance().now() - start_) / static_cast<double>(emu::Clock::nanosPerMilli);
}

double SimulatedBusTransport::callsPerCommand() const
{
    const std::size_t commands = probe_->commandLog().size() - commandsAtStart_;
    // 30 calls for 10 commands give 3; with no commands the result is 0 rather than a division by
    // zero.
    return commands ? static_cast<double>(callsBelow(*probe_) - callsAtStart_) / static_cast<double>(commands) : 0;
}

std::vector<std::uint8_t> SimulatedBusTransport::flash(std::uint32_t address, std::uint32_t length) const
{
    return probe_->flash(address, length);
}

void SimulatedBusTransport::detach()
{
    // Open handles are closed and the previous provider is restored before the bus is destroyed,
    // so the emulation is never left pointing at a dead bus.
    emu::closeAllHandles();
    emu::setDeviceProvider(previous_);
    bus_.reset();
    probe_ = nullptr;
    emu::Clock::instance().clearEvents();
}
