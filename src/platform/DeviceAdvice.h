// What the user can do about a device that could not be opened, in the words of the
// system that serves the devices.
#pragma once

#include <cstdint>
#include <string>

// One clause for an open that failed with this Win32 error (e.g. a Linux user
// without permission for the device is told how to get it), or empty when there is
// nothing to add to the error itself: always on Windows.
std::string deviceOpenAdvice(std::uint32_t error);
