// One enumerated USB device interface and how it names itself.
#pragma once

#include <cstdint>
#include <string>

// Which device-interface class an enumeration walks.
enum UsbInterfaceKind : std::int32_t {
    usbInterfaceKindUsbDevice = 0,   // generic USB device class (any value but 3, 256, 257)
    usbInterfaceKindHid = 3,
    usbInterfaceKindQuorvane1 = 256, // the maker's first device-interface class
    usbInterfaceKindQuorvane2 = 257, // the maker's second device-interface class
};

struct UsbDeviceInfo {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0; // the probe's variant code
    std::string serial;
    std::string manufacturer;
    std::string description;
    std::uint32_t interfaceKind = 0;
    std::string path;
    std::string driverKey;

    std::string serialNumber() const { return serial; }
    std::string devicePath() const { return path; }

    friend bool operator==(const UsbDeviceInfo&, const UsbDeviceInfo&) = default;
};
