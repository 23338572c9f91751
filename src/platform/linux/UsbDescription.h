// What the provider takes from a device's descriptors, and the rules that decide
// which device-interface classes list it and which bulk endpoints its driver pipes
// use. Plain data, so the rules and the string decoding are tested without libusb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/UsbNames.h"

namespace usbhost {

struct EndpointSummary {
    std::uint8_t address = 0;    // bit 7 set: IN (probe to host)
    std::uint8_t attributes = 0; // bits 0-1: transfer type, 2 for bulk
    std::uint16_t maxPacketSize = 0;
};

// An interface's first alternate setting.
struct InterfaceSummary {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = 0;
    std::vector<EndpointSummary> endpoints;
};

// The interface and bulk endpoints behind a device path's PIPE00 (IN) and PIPE01 (OUT).
struct DriverPipes {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t inEndpoint = 0;
    std::uint8_t outEndpoint = 0;
    std::uint16_t inPacketSize = 0;
};

inline constexpr std::uint8_t vendorSpecificClass = 0xFF;

// The rules:
// - usbDevice (kind 0): every device is listed; its pipes are the first bulk IN and
//   first bulk OUT endpoint of the first interface that has both.
// - makerFirst (256) and makerSecond (257): a device with the maker's vendor id is
//   listed when its interface 2 (256) or 0 (257) is vendor-specific and has a bulk
//   IN and a bulk OUT endpoint; those are its pipes. (These are the interface
//   numbers the libusb link claims for the two kinds.)
// Endpoints whose packet size is 0 are unusable and ignored.
std::optional<DriverPipes> driverPipes(InterfaceKind kind, const std::vector<InterfaceSummary>& interfaces);
bool listedUnder(InterfaceKind kind, std::uint16_t vendorId, const std::vector<InterfaceSummary>& interfaces);
// The interface number a kind's device paths name (&mi_NN); none for usbDevice.
std::optional<int> pathInterfaceNumber(InterfaceKind kind);

// The interfaces a device's descriptors as bytes describe (the device descriptor, then
// its configurations, as a trace records them): the first configuration's interfaces,
// each with the endpoints of its first alternate setting. Descriptors that overrun the
// bytes end the walk; what came before them stands.
std::vector<InterfaceSummary> summariseDescriptors(const std::uint8_t* bytes, std::size_t size);

// The text of a string descriptor as it came off the wire: bLength, type 3, then
// UTF-16LE units. Nothing when the bytes are not one (too short, wrong type, a length
// beyond what arrived); an odd last byte is ignored.
std::optional<std::u16string> decodeStringDescriptor(const std::uint8_t* bytes, std::size_t size);
// The first language a device's string descriptor 0 offers; nothing when it offers none.
std::optional<std::uint16_t> firstLanguage(const std::uint8_t* bytes, std::size_t size);
// A registry property's text from a string: ASCII as it is, NUL and every unit
// beyond ASCII '?'.
std::string narrowText(const std::u16string& text);

} // namespace usbhost
