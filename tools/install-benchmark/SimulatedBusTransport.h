// The installation benchmark's transport over the simulated bus on the virtual clock.
#pragma once

#include <memory>

#include "BenchTransport.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"

namespace sim {
class Probe;
class UsbBus;
} // namespace sim

class SimulatedBusTransport : public BenchTransport {
public:
    SimulatedBusTransport();
    ~SimulatedBusTransport() override;

    std::string description() const override;
    std::string deviceTimeName() const override { return "simulated device time"; }
    std::string callsName() const override { return "pipe requests"; }
    // The probe answers on the calling thread, as part of the Win32 call.
    bool deviceInProcess() const override { return false; }
    void attach(std::uint16_t productId, const std::string& serial) override;
    void startCounting() override;
    std::optional<double> deviceMs() const override;
    double callsPerCommand() const override;
    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const override;
    void detach() override;

private:
    std::unique_ptr<sim::UsbBus> bus_;
    sim::Probe* probe_ = nullptr;
    emu::DeviceProvider* previous_ = nullptr;
    emu::Clock::Nanos start_ = 0;
    std::size_t callsAtStart_ = 0;
    std::size_t commandsAtStart_ = 0;
};
