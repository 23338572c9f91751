// Windows: the device layer talks to the system directly; nothing to set up.
#include "platform/DeviceBackend.h"

void installDeviceBackend(const char*) {}
