// Off Windows: the platform calls are served by simulated probes from the bench file.
#include "app/DeviceBackend.h"

void installDeviceBackend() {}
