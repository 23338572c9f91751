// FTDI-chip link over the maker's kernel driver: the driver's two pipes carry
// the data, its vendor-request control carries the chip requests.
#pragma once

#include <memory>

#include "link/Ftd2xxDataLink.h"
#include "platform/QuorvaneDriver.h"
#include "platform/win32.h"

struct PipeHandles;
struct UsbDeviceInfo;

class UsbdFtd2xxDataLink : public Ftd2xxDataLink {
public:
    static constexpr int vendorRequestAttempts = 10;
    static constexpr DWORD vendorRequestPauseMs = 10;

    // Opens the pipes, switches reset-on-pipe off, sets the latency timer to 1 and
    // purges the chip; or throws HException with nothing left open.
    UsbdFtd2xxDataLink(const UsbDeviceInfo& device, int portSelector);
    ~UsbdFtd2xxDataLink() override;

    // length when everything went out, -1 on any failure. Never throws.
    int write(const void* buffer, int length) override;
    int readRaw(void* buffer, int length) override;
    bool vendorRequest(int request, int value, int index) override;

private:
    std::unique_ptr<PipeHandles> pipes;
};
