// The simulated winusb.dll: its entry points, served by WinUSB-attached probes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/winusb.h"

namespace sim {

// Makes "winusb.dll" loadable in the emulation.
void provideWinUsbLibrary();

// What the library was asked to do, in order: pipe policies and pipe transfers.
struct WinUsbCall {
    std::string function; // "SetPipePolicy", "ReadPipe", "WritePipe"
    UCHAR pipeId = 0;
    ULONG policy = 0;     // SetPipePolicy only
    ULONG value = 0;      // SetPipePolicy: the 32-bit value; transfers: the length
};
const std::vector<WinUsbCall>& winUsbCalls();
void clearWinUsbCalls();

// Interface handles from WinUsb_Initialize not yet given back with WinUsb_Free.
std::size_t winUsbOpenInterfaces();

} // namespace sim
