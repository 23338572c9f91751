// Off Windows: the platform calls are served by simulated probes from the bench file.
#include "ProbesBackend.h"

#include <cstdlib>
#include <cstring>

#include "platform/emulated/Clock.h"
#include "sim/BenchEnvironment.h"

void attachProbesBackend()
{
    // For tests only: QUORVANE_SIM_CLOCK=virtual runs the simulated probes and every
    // pause of the installation on the emulation's virtual clock, so an installation
    // costs no wall time. Waiting for the next probe in watch stays in real time.
    if (const char* clock = std::getenv("QUORVANE_SIM_CLOCK"); clock && std::strcmp(clock, "virtual") == 0)
        emu::Clock::instance().useVirtualTime();
    // Without QUORVANE_SIM the bus stays empty and every command finds no probe. The
    // bench saves the probes' flash to its state file when the program exits.
    sim::installBenchFromEnvironment();
}
