// Windows: the device layer talks to the system directly; nothing to set up or end.
#include "backend/DeviceBackend.h"

struct DeviceBackend::Parts {};

DeviceBackend::DeviceBackend(const char*, Reporter) {}

DeviceBackend::~DeviceBackend() = default;
