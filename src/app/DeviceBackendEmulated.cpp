// Off Windows: the platform calls are served by simulated probes from the bench file.
#include "app/DeviceBackend.h"

#include "sim/BenchEnvironment.h"

void installDeviceBackend()
{
    // Without QUORVANE_SIM the bus stays empty and the window says no probe is attached.
    sim::installBenchFromEnvironment();
}
