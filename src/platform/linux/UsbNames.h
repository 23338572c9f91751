// Windows' names for USB devices found through libusb: instance identifiers, device
// interface paths, and the way back from a path to the device it names. Pure text
// work on outside bytes, so a fuzzer can call every function alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace usbhost {

// The device-interface classes the provider lists, by the codes enumeration uses.
enum class InterfaceKind { usbDevice = 0, makerFirst = 256, makerSecond = 257 };

const GUID& classGuidOf(InterfaceKind kind);
// The kind a class GUID stands for; nothing for classes the provider does not list.
std::optional<InterfaceKind> kindOfClass(const GUID& classGuid);

// Longest serial that keeps USB\VID_xxxx&PID_xxxx\SERIAL inside the 100-byte buffer
// the enumeration reads instance identifiers into.
inline constexpr std::size_t longestInstanceSerial = 77;

// The serial as an instance identifier carries it, or nothing when the device's
// string cannot stand there: empty, longer than longestInstanceSerial, or holding a
// unit other than printable ASCII (space excluded) or one of the separators \ / # & ,
// (Windows too drops such serials and names the device by where it is plugged in).
std::optional<std::string> instanceSerial(const std::u16string& serialString);

// The last part of the instance identifier of a device without a usable serial, in
// the form Windows makes up from the device's place ("6&2C1F0A7&0&3"): a digit, '&'
// (so the enumeration reads "no serial"), a hash of the hub's place, "&0&" and the
// port. Stable while the device stays on the same port.
std::string locationInstancePart(int bus, const std::vector<std::uint8_t>& ports);

// USB\VID_3A7C&PID_0010\<lastPart>
std::string instanceId(std::uint16_t vendorId, std::uint16_t productId, const std::string& lastPart);

// \\?\usb#vid_3a7c&pid_0010[&mi_02]#<lastPart>#{class guid}, lower-cased as Windows has it.
std::string devicePath(std::uint16_t vendorId, std::uint16_t productId, std::optional<int> interfaceNumber,
                       const std::string& lastPart, const GUID& classGuid);

// What a path given to CreateFileA names.
struct DevicePathParts {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<int> interfaceNumber;
    std::string lastPart; // lower case
    GUID classGuid{};
    std::string below;    // what follows the interface path after a backslash ("PIPE00"), or empty
};
std::optional<DevicePathParts> parseDevicePath(std::string_view path);

// A GUID from its text in a device path, "{7c1b6e2a-58d3-4f0b-9a61-2e4d8c3f1a01}"
// (emu::guidText writes it); case does not matter.
std::optional<GUID> parseGuid(std::string_view text);

// Where the user finds a device on Linux: "USB bus 3 device 5".
std::string locationText(int bus, int address);

} // namespace usbhost
