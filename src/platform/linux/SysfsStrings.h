// A USB device's strings as the kernel read them at enumeration and keeps them in
// sysfs (manufacturer, product, serial): there for the taking without a request to
// the device, so listing a probe wakes nothing and waits for nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbhost {

// The name of a device's directory below /sys/bus/usb/devices: "3-1.4" for the device
// on port 4 of the hub on port 1 of bus 3; "usb3" for the bus's root hub.
std::string sysfsDeviceName(int bus, const std::vector<std::uint8_t>& ports);

// An attribute's text as the kernel writes it (UTF-8, a newline at the end) as the
// UTF-16 units of the string descriptor it came from: the newline dropped, a byte
// that does not belong to a UTF-8 sequence U+FFFD. A fuzzer can call it alone.
std::u16string sysfsText(std::string_view value);

struct SysfsStrings {
    // Absent: the kernel has no such attribute (the device names no such string, or
    // reading it failed).
    std::optional<std::u16string> manufacturer;
    std::optional<std::u16string> product;
    std::optional<std::u16string> serial;
};

// The strings of the device at that place, or nothing when sysfs does not show a
// device there with that address (no sysfs, or another device took the place since).
// Plain file reads: no request reaches the device.
std::optional<SysfsStrings> readSysfsStrings(int bus, const std::vector<std::uint8_t>& ports, int address);

} // namespace usbhost
