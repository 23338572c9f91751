// Data link over libusb's 0.1 interface (libusb0.dll, bound at run time): finds the
// probe on libusb's own bus lists by vendor id, product id and serial number.
#pragma once

#include "discovery/UsbDeviceInfo.h"
#include "link/UsbQuorvaneDataLink.h"

struct usb_dev_handle;

// The opened probe and the endpoints it is spoken to through.
struct LibusbState {
    usb_dev_handle* deviceHandle = nullptr;
    int inEndpoint = 0x81;
    int outEndpoint = 2;
    int auxInEndpoint = 0x83;
    // The interface the opening claimed, released again by the destructor; -1: none.
    int claimedInterface = -1;
};

// Walks libusb's lists and opens and configures the first device that matches;
// null when none does. Throws HException when the matched device cannot be set up
// (it is closed again then).
LibusbState* findLibusbDevice(const UsbDeviceInfo& device);

// The serial-number string at index (the process-wide buffer; empty for index 0 or
// a string that cannot be read).
const char* readSerialString(usb_dev_handle* deviceHandle, int index);

class UsbQuorvaneLibusbDataLink : public UsbQuorvaneDataLink {
public:
    // Binds libusb, finds and opens the probe, or throws HException.
    explicit UsbQuorvaneLibusbDataLink(const UsbDeviceInfo& device);
    ~UsbQuorvaneLibusbDataLink() override;

    int read(void* buffer, int length) override;
    int write(const void* buffer, int length) override;
    int readEndpoint(int endpoint, void* buffer, int length) override;
    int readRaw(void* buffer, int length) override;
    int writeRaw(const void* buffer, int length) override;
    void reset() override;
    int readAuxiliary(void* buffer, int length) override;

    const LibusbState& linkState() const { return *state; }

private:
    LibusbState* state = nullptr;
};
