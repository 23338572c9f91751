// On Windows the error texts of the links say all there is to say.
#include "platform/DeviceAdvice.h"

std::string deviceOpenAdvice(std::uint32_t)
{
    return {};
}
