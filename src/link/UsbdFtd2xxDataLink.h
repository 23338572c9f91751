// FTDI-chip link over the maker's kernel driver: the driver's two pipes carry
// the data, its vendor-request control carries the chip requests.
#pragma once

#include <memory>

#include "link/Ftd2xxDataLink.h"
#include "platform/win32.h"

struct PipeHandles;
struct UsbDeviceInfo;

// The driver's controls: device type 0x22, functions 3 and 4, buffered, any access.
inline constexpr DWORD driverControlResetOnPipe = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD driverControlVendorRequest = CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(driverControlResetOnPipe == 0x0022000C);
static_assert(driverControlVendorRequest == 0x00220010);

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
