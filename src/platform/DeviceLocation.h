// Names the place of an attached device for people: in listings and error texts.
#pragma once

#include <string>

// Where the device behind a device path sits, as the user's system would name it:
// the device path itself on Windows, whatever the device provider says elsewhere.
std::string deviceLocation(const std::string& devicePath);
