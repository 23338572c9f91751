// Off Windows: the simulated bench when QUORVANE_SIM names one, real USB otherwise;
// brought up in this order and ended in the reverse one.
#include "backend/DeviceBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbProvider.h"
#include "sim/BenchEnvironment.h"

struct DeviceBackend::Parts {
    std::unique_ptr<sim::BenchEnvironment> bench;
    std::unique_ptr<usbhost::LibusbProvider> usb;
};

DeviceBackend::DeviceBackend(const char* programName, Reporter benchReport) : parts_(std::make_unique<Parts>())
{
    emu::Clock& clock = emu::Clock::instance();
    const char* bench = std::getenv("QUORVANE_SIM");
    if (bench != nullptr && *bench != '\0') {
        // For tests only: QUORVANE_SIM_CLOCK=virtual runs the simulated probes and every
        // pause of the program on the emulation's virtual clock, so an installation
        // costs no wall time.
        if (const char* mode = std::getenv("QUORVANE_SIM_CLOCK"); mode && std::strcmp(mode, "virtual") == 0)
            clock.useVirtualTime();
        else
            clock.useSteadyTime();
        parts_->bench = std::make_unique<sim::BenchEnvironment>(bench, programName, std::move(benchReport));
        emu::setDeviceProvider(&parts_->bench->bus());
        return;
    }
    parts_->usb = std::make_unique<usbhost::LibusbProvider>();
    usbhost::LibusbProvider& usb = *parts_->usb;
    if (!usb.startError().empty())
        std::fprintf(stderr, "%s: %s; no probe can be reached\n", programName, usb.startError().c_str());
    clock.useSteadyTime();
    clock.setEventHandler([&usb](emu::Clock::Nanos deadline) { usb.handleEventsUntil(deadline); });
    emu::setDeviceProvider(&usb);
}

DeviceBackend::~DeviceBackend()
{
    // Windows closes what a process left open as it ends; here that happens while every
    // device behind those handles still exists, so each close runs as at any other time.
    emu::closeAllHandles();
    emu::setDeviceProvider(nullptr);
    // The bench saves what it could not save before and gives back the libraries it
    // withheld; then its probes leave the bus, cancelling their own timers.
    parts_->bench.reset();
    // Nothing scheduled outlives the devices that scheduled it, and no wait may reach
    // libusb once it is gone.
    emu::Clock& clock = emu::Clock::instance();
    clock.setEventHandler(nullptr);
    clock.clearEvents();
    parts_->usb.reset();
}
