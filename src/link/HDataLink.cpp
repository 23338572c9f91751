// Base data link behaviour.
#include "link/HDataLink.h"

void HDataLink::setTimeouts(int newTimeoutMs, int newTimeout2Ms)
{
    timeoutMs = newTimeoutMs;
    timeout2Ms = newTimeout2Ms;
}
