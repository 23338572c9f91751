// The structures of libusb's 0.1 interface (libusb0.dll) and the types of the entry
// points we bind by name. There is no system header for it, so both platforms use this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

// Some Windows headers define 'interface' as a keyword-like macro; the 0.1
// interface names a structure member so.
#ifdef interface
#undef interface
#endif

inline constexpr int LIBUSB_PATH_MAX = 512;

// The library lays its structures out without padding; we must match it byte for
// byte because it hands us pointers into its own lists.
#pragma pack(push, 1)

struct usb_endpoint_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned char bEndpointAddress; // bit 7 set: IN (device to host)
    unsigned char bmAttributes;
    unsigned short wMaxPacketSize;
    unsigned char bInterval;
    unsigned char bRefresh;
    unsigned char bSynchAddress;
    unsigned char* extra;
    int extralen;
};

struct usb_interface_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned char bInterfaceNumber;
    unsigned char bAlternateSetting;
    unsigned char bNumEndpoints;
    unsigned char bInterfaceClass;
    unsigned char bInterfaceSubClass;
    unsigned char bInterfaceProtocol;
    unsigned char iInterface;
    usb_endpoint_descriptor* endpoint;
    unsigned char* extra;
    int extralen;
};

// One interface: its alternate settings, the first being the default.
struct usb_interface {
    usb_interface_descriptor* altsetting;
    int num_altsetting;
};

struct usb_config_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned short wTotalLength;
    unsigned char bNumInterfaces;
    unsigned char bConfigurationValue;
    unsigned char iConfiguration;
    unsigned char bmAttributes;
    unsigned char MaxPower;
    usb_interface* interface;
    unsigned char* extra;
    int extralen;
};

struct usb_device_descriptor {
    unsigned char bLength;
    unsigned char bDescriptorType;
    unsigned short bcdUSB;
    unsigned char bDeviceClass;
    unsigned char bDeviceSubClass;
    unsigned char bDeviceProtocol;
    unsigned char bMaxPacketSize0;
    unsigned short idVendor;
    unsigned short idProduct;
    unsigned short bcdDevice;
    unsigned char iManufacturer;
    unsigned char iProduct;
    unsigned char iSerialNumber;
    unsigned char bNumConfigurations;
};
static_assert(sizeof(usb_device_descriptor) == 18);

struct usb_bus;

struct usb_device {
    usb_device* next;
    usb_device* prev;
    char filename[LIBUSB_PATH_MAX];
    usb_bus* bus;
    usb_device_descriptor descriptor;
    usb_config_descriptor* config; // bNumConfigurations of them, or null
    void* dev;
    unsigned char devnum;
    unsigned char num_children;
    usb_device** children;
};

struct usb_bus {
    usb_bus* next;
    usb_bus* prev;
    char dirname[LIBUSB_PATH_MAX];
    usb_device* devices;
    std::uint32_t location;
    usb_device* root_dev;
};

#pragma pack(pop)

// An open device; only the library knows what is inside.
struct usb_dev_handle;

// The entry points the links call, with the 0.1 interface's C calling convention.
using UsbInitFn = void (*)();
using UsbFindBussesFn = int (*)();
using UsbFindDevicesFn = int (*)();
using UsbGetBussesFn = usb_bus* (*)();
using UsbOpenFn = usb_dev_handle* (*)(usb_device* device);
using UsbCloseFn = int (*)(usb_dev_handle* handle);
using UsbGetStringSimpleFn = int (*)(usb_dev_handle* handle, int index, char* buffer, std::size_t bufferLength);
using UsbSetConfigurationFn = int (*)(usb_dev_handle* handle, int configuration);
using UsbClaimInterfaceFn = int (*)(usb_dev_handle* handle, int interfaceNumber);
using UsbReleaseInterfaceFn = int (*)(usb_dev_handle* handle, int interfaceNumber);
using UsbBulkReadFn = int (*)(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs);
using UsbBulkWriteFn = int (*)(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs);
using UsbResetFn = int (*)(usb_dev_handle* handle);
