// Data link over WinUSB (winusb.dll, bound at run time) for probes served by the
// WinUSB driver.
#pragma once

#include "discovery/UsbDeviceInfo.h"
#include "link/UsbQuorvaneDataLink.h"

struct WinUsbState;

class UsbQuorvaneWinUsbDataLink : public UsbQuorvaneDataLink {
public:
    // Opens the device file and binds winusb.dll; never throws for a missing device
    // or library: initialiseWinUsb reports those.
    explicit UsbQuorvaneWinUsbDataLink(const UsbDeviceInfo& device);
    ~UsbQuorvaneWinUsbDataLink() override;

    // True when the WinUSB interface is ready and its pipes are found.
    bool initialiseWinUsb();

    int read(void* buffer, int length) override;
    int write(const void* buffer, int length) override;
    // WinUSB transfers are whole operations already: no single raw attempt to offer.
    int readRaw(void* buffer, int length) override;
    int writeRaw(const void* buffer, int length) override;
    void reset() override;
    int readAuxiliary(void* buffer, int length) override;

    int inPipe() const;
    int outPipe() const;
    int auxInPipe() const;

private:
    int transfer(bool in, unsigned char pipeId, void* buffer, int length);
    void boundMainPipe(unsigned char pipeId);

    WinUsbState* state;
};
