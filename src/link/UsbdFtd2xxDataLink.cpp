// The FTDI-chip link over the kernel driver's pipes and controls.
#include "link/UsbdFtd2xxDataLink.h"

#include <array>
#include <cstdint>

#include "discovery/UsbDeviceInfo.h"
#include "link/HException.h"
#include "link/OverlappedTransfer.h"
#include "link/PipeHandles.h"
#include "loader/LittleEndian.h"

// Carries an FTDI-chip link over two driver pipes: writes leave through outPipe, while raw reads
// and the chip requests use inPipe. The constructor opens the pipes first because the controls
// after it need a valid handle. Writes and raw reads share the inherited timeoutMs, and each pipe
// has its own overlapped state.
UsbdFtd2xxDataLink::UsbdFtd2xxDataLink(const UsbDeviceInfo& device, int portSelector)
    : Ftd2xxDataLink(portSelector)
{
    const std::string path = device.devicePath();
    pipes = openPipeHandles(path.c_str());
    // From here a throw destroys the member, which closes the pipes and events.
    BYTE resetOnPipe = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(pipes->inPipe, driverControlResetOnPipe, &resetOnPipe, 1, nullptr, 0, &returned,
                         nullptr))
        throw HException("Cannot set reset on pipe");
    setLatencyTimer(1);
    purge();
}

// Defaulted here, not in the header, because destroying the unique_ptr needs the complete
// PipeHandles type.
UsbdFtd2xxDataLink::~UsbdFtd2xxDataLink() = default;

int UsbdFtd2xxDataLink::write(const void* buffer, int length)
{
    if (length <= 0)
        return 0;
    const TransferOutcome outcome = writeAll(pipes->outPipe, pipes->outOverlapped, buffer, length, timeoutMs);
    return outcome == TransferOutcome::done ? length : -1;
}

int UsbdFtd2xxDataLink::readRaw(void* buffer, int length)
{
    return readAttempt(pipes->inPipe, pipes->inOverlapped, buffer, length, timeoutMs);
}

bool UsbdFtd2xxDataLink::vendorRequest(int request, int value, int index)
{
    // Bytes 0 to 3 stay zero; request, value and index follow at 4, 8 and 12 as little-endian
    // 32-bit words.
    std::array<std::uint8_t, 16> input{};
    le::put32(input.data() + 4, static_cast<std::uint32_t>(request));
    le::put32(input.data() + 8, static_cast<std::uint32_t>(value));
    le::put32(input.data() + 12, static_cast<std::uint32_t>(index));
    for (int attempt = 0; attempt < vendorRequestAttempts; ++attempt) {
        DWORD returned = 0;
        if (DeviceIoControl(pipes->inPipe, driverControlVendorRequest, input.data(),
                            static_cast<DWORD>(input.size()), nullptr, 0, &returned, nullptr))
            return true;
        // The pause follows the last failed attempt too, so a request that keeps failing spends
        // about 100 ms here before returning false.
        Sleep(vendorRequestPauseMs);
    }
    return false;
}
