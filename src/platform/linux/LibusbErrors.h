// libusb-1.0's errors as the Win32 errors that Windows' USB driver stack reports for
// the same trouble, so the links above the emulation keep their own texts; and the
// words the user gets for the one error only Linux has a fix for.
#pragma once

#include <libusb.h>

#include <string>

#include "platform/win32.h"

namespace usbhost {

DWORD win32Error(libusb_error error);
// A libusb call's int result (0 or a negative libusb_error).
DWORD win32ErrorOfResult(int result);
DWORD win32Error(libusb_transfer_status status);

// The transfer status as the trace names it: "completed", "stall", "no_device" ...
const char* statusName(libusb_transfer_status status);

// The sentence for a device the system does not let us open.
std::string permissionAdvice();

} // namespace usbhost
