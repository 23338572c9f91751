// The USB descriptors a served probe answers with, as bytes on the wire.
//
// Every variant is a full-speed device (bcdUSB 2.00, 12 Mbit/s) with one configuration
// and one interface:
//
//   device         vendor id: the build's (or the probe's own); product id: the variant's
//                  code; class 0/0/0 (given per interface); bNumConfigurations 1;
//                  strings: 1 manufacturer, 2 product, 3 serial (0 where the probe has none)
//     direct probes (every variant but 3 and 5): bMaxPacketSize0 64, bcdDevice 1.04
//     FTDI variants (3 and 5):                   bMaxPacketSize0 8,  bcdDevice 6.00
//   configuration  value 1, bus powered (0x80; FTDI 0xA0, remote wake-up), 100 mA (FTDI 90 mA)
//   interface 0    alternate setting 0, vendor-specific class 0xFF
//                  (subclass/protocol 0x00/0x00; FTDI 0xFF/0xFF with iInterface 2)
//     endpoint 0x81  bulk IN,  wMaxPacketSize 64
//     endpoint 0x02  bulk OUT, wMaxPacketSize 64
//   strings        index 0: language ids {0x0409}; others UTF-16LE, at most 126 units
//
// A provider finds the probe's pipes as the first bulk IN and first bulk OUT endpoint of
// the interface of class 0xFF. Behind the FTDI variants' endpoints sits the chip: every
// IN packet starts with its two status bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/Probe.h"
#include "sim/usbfs/UsbfsServer.h"
#include "trace/UsbTraceFormat.h"

namespace sim::usbfs {

inline constexpr std::uint8_t bulkInEndpoint = 0x81;
inline constexpr std::uint8_t bulkOutEndpoint = 0x02;
inline constexpr std::uint16_t bulkPacketSize = 64;
inline constexpr std::uint8_t configurationValue = 1;
inline constexpr std::uint16_t englishUs = 0x0409;
// String descriptor indices.
inline constexpr std::uint8_t manufacturerString = 1;
inline constexpr std::uint8_t productString = 2;
inline constexpr std::uint8_t serialString = 3;

struct UsbDescriptors {
    std::vector<std::uint8_t> device;        // 18 bytes unless damaged
    std::vector<std::uint8_t> configuration; // the whole set: configuration, interface, endpoints
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings; // by index; 0: the language ids
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::string manufacturer, product, serial; // as sysfs shows them (UTF-8); empty: none
    // The strings' indices the device descriptor names (a recorded device may use others).
    std::uint8_t manufacturerIndex = manufacturerString;
    std::uint8_t productIndex = productString;
    std::uint8_t serialIndex = serialString;
    std::uint8_t activeConfiguration = configurationValue; // what sysfs's bConfigurationValue says

    // What sysfs's "descriptors" file and a read() of the node give: the device
    // descriptor followed by the configuration.
    std::vector<std::uint8_t> all() const;
};

// The descriptors of a probe as served with the given faults.
UsbDescriptors describe(Probe& probe, const UsbFaults& faults);
// The descriptors of another maker's device: full speed, bMaxPacketSize0 64, one
// configuration with one interface of the spec's class and an interrupt IN endpoint
// 0x81 of 8 bytes; strings 1-3 as for a probe, where the spec has them.
UsbDescriptors describeForeign(const ForeignSpec& spec);
// The descriptors of a probe a trace recorded arriving: its device descriptor and
// configurations byte for byte as recorded, the ids and strings as its identity gives
// them (as string descriptors in the language 0x0409, at the indices its device
// descriptor names; one it names that the trace lacks is not served).
UsbDescriptors describeRecorded(const usbtrace::Device& arrival);
// Configuration `which` (0 the first) of a set as served: the bytes its wTotalLength
// claims, as far as there are any; nothing past the last.
std::optional<std::vector<std::uint8_t>> configurationDescriptor(const UsbDescriptors& descriptors, std::uint8_t which);

// A string descriptor for UTF-8 text: UTF-16LE, cut to the 126 units that fit; bytes
// that are not UTF-8 become U+FFFD.
std::vector<std::uint8_t> stringDescriptor(const std::string& utf8);

} // namespace sim::usbfs
