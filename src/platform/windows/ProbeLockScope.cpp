// On Windows the probes are the system's: a serial number names one for every program.
#include "platform/ProbeLock.h"

namespace probelock {

std::string probeLockScope()
{
    return {};
}

} // namespace probelock
