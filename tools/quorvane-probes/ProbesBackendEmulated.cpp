// Off Windows: the platform calls are served by simulated probes from the bench file.
#include "ProbesBackend.h"

#include "sim/BenchEnvironment.h"

void attachProbesBackend()
{
    // Without QUORVANE_SIM the bus stays empty and every command finds no probe. The
    // bench saves the probes' flash to its state file when the program exits.
    sim::installBenchFromEnvironment();
}
