// A simulated probe served by the WinUSB driver: its interface's pipes, and the file
// that CreateFileA gives for its WinUSB device interface.
#pragma once

#include <memory>
#include <vector>

#include "platform/winusb.h"
#include "sim/DriverPipeFile.h"

namespace sim {

// The device-interface class a WinUSB probe registers (not one the updater walks:
// WinUSB callers are handed the path).
inline constexpr GUID winUsbInterfaceClass = {
    0x6B3E2F4C, 0x1D2A, 0x4C8E, {0x9B, 0x57, 0x3A, 0x7C, 0x10, 0x00, 0x00, 0x01}};

struct WinUsbPipe {
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    UCHAR id = 0x81; // bit 7 set: IN
    USHORT maximumPacketSize = 64;
    UCHAR interval = 0;
};

// Alternate setting 0 of the probe's interface. The loader speaks on the first bulk
// IN and the first bulk OUT pipe; other IN pipes never carry data, other OUT pipes
// swallow what they get.
struct WinUsbLayout {
    std::vector<WinUsbPipe> pipes{{UsbdPipeTypeBulk, 0x81, 64, 0},
                                  {UsbdPipeTypeBulk, 0x02, 64, 0},
                                  {UsbdPipeTypeInterrupt, 0x83, 8, 1}};
    UCHAR interfaceNumber = 0;
    // Faults.
    bool refuseInitialize = false;
    bool failInterfaceQuery = false;
    int failPipeQueryAt = -1; // pipe index whose query fails
};

// Lists a WinUSB interface for the probe (class winUsbInterfaceClass) and returns its path.
std::string attachWinUsb(Probe& probe, WinUsbLayout layout = {});

// CreateFileA's handle on the WinUSB path. WinUSB's initialisation claims the
// probe's pipes through it, so a second user of the probe is refused.
class WinUsbDeviceFile : public InterfaceFile {
public:
    WinUsbDeviceFile(const std::shared_ptr<Probe>& probe, std::shared_ptr<const WinUsbLayout> layout)
        : InterfaceFile(probe), layout_(std::move(layout))
    {
    }

    const WinUsbLayout& layout() const { return *layout_; }
    // The pipe the loader uses in that direction, or null.
    const WinUsbPipe* mainPipe(bool in) const;
    const WinUsbPipe* pipe(UCHAR id) const;

    DWORD claim();
    void release();
    bool claimed() const { return claimed_; }

    void close() override { release(); }

private:
    std::shared_ptr<const WinUsbLayout> layout_;
    bool claimed_ = false;
};

} // namespace sim
