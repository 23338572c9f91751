// The maker's kernel driver's controls on a probe's pipes: what the link sends through
// DeviceIoControl, and what the simulated driver and the Linux provider answer.
#pragma once

#include "platform/win32.h"

// Device type 0x22, functions 3 and 4, buffered, any access.
inline constexpr DWORD driverControlResetOnPipe = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD driverControlVendorRequest = CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(driverControlResetOnPipe == 0x0022000C);
static_assert(driverControlVendorRequest == 0x00220010);
