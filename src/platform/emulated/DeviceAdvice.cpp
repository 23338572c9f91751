// Off Windows the provider that serves the devices knows what its failures need.
#include "platform/DeviceAdvice.h"

#include "platform/emulated/DeviceProvider.h"

std::string deviceOpenAdvice(std::uint32_t error)
{
    emu::DeviceProvider* provider = emu::deviceProvider();
    return provider ? provider->advice(error) : std::string();
}
