// Off Windows: the simulated bench when QUORVANE_SIM names one, real USB otherwise.
#include "platform/DeviceBackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/linux/LibusbProvider.h"
#include "sim/BenchEnvironment.h"

void installDeviceBackend(const char* programName)
{
    const char* bench = std::getenv("QUORVANE_SIM");
    if (bench != nullptr && *bench != '\0') {
        // For tests only: QUORVANE_SIM_CLOCK=virtual runs the simulated probes and every
        // pause of the program on the emulation's virtual clock, so an installation
        // costs no wall time.
        if (const char* clock = std::getenv("QUORVANE_SIM_CLOCK"); clock && std::strcmp(clock, "virtual") == 0)
            emu::Clock::instance().useVirtualTime();
        sim::installBenchFromEnvironment(programName);
        return;
    }
    // Lives until exit, when it gives back every device it holds.
    static usbhost::LibusbProvider usb;
    if (!usb.startError().empty())
        std::fprintf(stderr, "%s: %s; no probe can be reached\n", programName, usb.startError().c_str());
    emu::Clock& clock = emu::Clock::instance();
    clock.useSteadyTime();
    clock.setEventHandler([](emu::Clock::Nanos deadline) { usb.handleEventsUntil(deadline); });
    emu::setDeviceProvider(&usb);
}
