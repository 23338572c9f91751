// Error mapping from libusb-1.0 to Win32, one switch per enumeration of libusb's.
#include "platform/linux/LibusbErrors.h"

namespace usbhost {

DWORD win32Error(libusb_error error)
{
    // What Windows' USB stack gives for the same trouble: a stalled or failing
    // transaction is STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE), babble a data overrun
    // (ERROR_IO_DEVICE), a device that left STATUS_DEVICE_NOT_CONNECTED.
    switch (error) {
    case LIBUSB_SUCCESS: return ERROR_SUCCESS;
    case LIBUSB_ERROR_IO: return ERROR_GEN_FAILURE;
    case LIBUSB_ERROR_INVALID_PARAM: return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_ACCESS: return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY: return ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW: return ERROR_IO_DEVICE;
    case LIBUSB_ERROR_PIPE: return ERROR_GEN_FAILURE;
    case LIBUSB_ERROR_INTERRUPTED: return ERROR_OPERATION_ABORTED;
    case LIBUSB_ERROR_NO_MEM: return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case LIBUSB_ERROR_OTHER: return ERROR_GEN_FAILURE;
    }
    return ERROR_GEN_FAILURE; // a code newer than this build's libusb.h
}

DWORD win32ErrorOfResult(int result)
{
    return result >= 0 ? ERROR_SUCCESS : win32Error(static_cast<libusb_error>(result));
}

DWORD win32Error(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return ERROR_SUCCESS;
    case LIBUSB_TRANSFER_ERROR: return ERROR_GEN_FAILURE;
    case LIBUSB_TRANSFER_TIMED_OUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED: return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_STALL: return ERROR_GEN_FAILURE;
    case LIBUSB_TRANSFER_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_OVERFLOW: return ERROR_IO_DEVICE;
    }
    return ERROR_GEN_FAILURE;
}

const char* statusName(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return "completed";
    case LIBUSB_TRANSFER_ERROR: return "error";
    case LIBUSB_TRANSFER_TIMED_OUT: return "timed_out";
    case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
    case LIBUSB_TRANSFER_STALL: return "stall";
    case LIBUSB_TRANSFER_NO_DEVICE: return "no_device";
    case LIBUSB_TRANSFER_OVERFLOW: return "overflow";
    }
    return "unknown";
}

std::string permissionAdvice()
{
    return "no permission to use this USB device: install the udev rule 70-quorvane.rules (see Install in the "
           "README) and plug the probe in again";
}

} // namespace usbhost
