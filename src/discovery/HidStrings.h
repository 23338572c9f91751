// The HID strings step of enumeration: a HID device's own manufacturer, product and
// serial-number strings replace the registry's texts where they can be read.
#pragma once

#include <cstddef>
#include <string>

#include "discovery/UsbDeviceInfo.h"

// Size in bytes of the buffer each string request gets (512 UTF-16 units).
inline constexpr std::size_t hidStringBufferBytes = 1024;

// Narrows UTF-16 text to 8 bits per unit (the low byte). Reads at most unitCount units
// and stops at the first unit that narrows to NUL, so a string that fills its whole
// buffer without a terminator still ends at the buffer's end.
std::string narrowHidString(const char16_t* units, std::size_t unitCount);

// Opens the device at record.devicePath() and applies its strings to the record.
// Silent on every failure: the record keeps what it had.
void applyHidStrings(UsbDeviceInfo& record);
