// Listing the attached USB device interfaces of one interface class, and keeping
// those of one vendor and product.
#pragma once

#include <cstdint>
#include <vector>

#include "discovery/UsbDeviceInfo.h"

// At most this many interfaces are examined per call.
inline constexpr std::uint32_t maxInterfacesPerWalk = 127;

// One record per present interface of the class that kind selects (a
// UsbInterfaceKind), in walk order. Never fails: whatever cannot be read is skipped.
std::vector<UsbDeviceInfo> enumerateUsbDevices(std::int32_t kind);

// Copies of the records matching both ids, in input order; a negative id matches any.
std::vector<UsbDeviceInfo> filterUsbDevices(const std::vector<UsbDeviceInfo>& devices,
                                            std::int32_t vendorId, std::int32_t productId);
// The same for a list nobody keeps (the poll's fresh enumeration): the kept records
// are moved out of it instead of copied.
std::vector<UsbDeviceInfo> filterUsbDevices(std::vector<UsbDeviceInfo>&& devices,
                                            std::int32_t vendorId, std::int32_t productId);
