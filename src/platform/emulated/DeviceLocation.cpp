// Off Windows the provider that serves a path knows where its device sits.
#include "platform/DeviceLocation.h"

#include "platform/emulated/DeviceProvider.h"

std::string deviceLocation(const std::string& devicePath)
{
    emu::DeviceProvider* provider = emu::deviceProvider();
    return provider ? provider->location(devicePath) : devicePath;
}
