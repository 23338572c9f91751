// WinUSB-served probes.
#include "sim/WinUsbDevice.h"

namespace sim {

// Gives a probe a WinUSB interface and manages who holds its pipes. attachWinUsb registers an
// opener, and each file it creates shares one constant layout. claim takes both of the probe's
// pipes or neither, and release, which close also calls, hands them back.
std::string attachWinUsb(Probe& probe, WinUsbLayout layout)
{
    auto shared = std::make_shared<const WinUsbLayout>(std::move(layout));
    std::string path = probe.pathFor(winUsbInterfaceClass);
    probe.addInterface(winUsbInterfaceClass, path,
                       [shared](Probe& target, DWORD&) -> std::unique_ptr<emu::DeviceFile> {
                           return std::make_unique<WinUsbDeviceFile>(target.shared_from_this(), shared);
                       });
    return path;
}

const WinUsbPipe* WinUsbDeviceFile::mainPipe(bool in) const
{
    // Bit 7 of the id gives the direction, so 0x81 matches in and 0x02 does not. The first match
    // wins, so the layout's order matters.
    for (const WinUsbPipe& candidate : layout_->pipes)
        if (candidate.type == UsbdPipeTypeBulk && ((candidate.id & 0x80) != 0) == in)
            return &candidate;
    return nullptr;
}

const WinUsbPipe* WinUsbDeviceFile::pipe(UCHAR id) const
{
    for (const WinUsbPipe& candidate : layout_->pipes)
        if (candidate.id == id)
            return &candidate;
    return nullptr;
}

DWORD WinUsbDeviceFile::claim()
{
    if (claimed_)
        return ERROR_SUCCESS;
    Probe* target = probe();
    if (!target)
        return ERROR_DEVICE_NOT_CONNECTED;
    if (target->openPipe(Probe::inPipe) != ERROR_SUCCESS)
        return ERROR_BUSY;
    if (target->openPipe(Probe::outPipe) != ERROR_SUCCESS) {
        // The IN pipe is already held here and must be given back, or a failed claim would keep it
        // busy.
        target->closePipe(Probe::inPipe, generation());
        return ERROR_BUSY;
    }
    claimed_ = true;
    return ERROR_SUCCESS;
}

void WinUsbDeviceFile::release()
{
    if (!claimed_)
        return;
    // Cleared even when the probe is gone, so a second release does nothing.
    claimed_ = false;
    if (Probe* target = probe()) {
        target->closePipe(Probe::inPipe, generation());
        target->closePipe(Probe::outPipe, generation());
    }
}

} // namespace sim
