// Off Windows the provider serving the devices says whose probes a serial number names.
#include "platform/ProbeLock.h"

#include "platform/emulated/DeviceProvider.h"

namespace probelock {

std::string probeLockScope()
{
    emu::DeviceProvider* provider = emu::deviceProvider();
    return provider ? provider->lockScope() : std::string();
}

} // namespace probelock
