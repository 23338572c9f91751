// On Windows a device path is what the system's own tools show for a device.
#include "platform/DeviceLocation.h"

std::string deviceLocation(const std::string& devicePath)
{
    return devicePath;
}
