// The WinUSB types the WinUSB link uses: the system's header on Windows, ours elsewhere,
// plus the entry-point types through which winusb.dll is called once bound at run time.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32

#include <winusb.h>

#else // the emulated platform

using WINUSB_INTERFACE_HANDLE = void*;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;

enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

// The standard USB interface descriptor, as it travels on the wire.
#pragma pack(push, 1)
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
using PWINUSB_PIPE_INFORMATION = WINUSB_PIPE_INFORMATION*;

// Pipe policy: milliseconds after which a transfer on the pipe fails (0: never).
inline constexpr ULONG PIPE_TRANSFER_TIMEOUT = 0x03;

#endif // _WIN32

// winusb.dll's entry points, bound by name.
using WinUsbInitializeFn = BOOL(WINAPI*)(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
using WinUsbFreeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle);
using WinUsbQueryInterfaceSettingsFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                     UCHAR alternateSetting,
                                                     PUSB_INTERFACE_DESCRIPTOR descriptor);
using WinUsbQueryPipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                        UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);
using WinUsbReadPipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                                       ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
using WinUsbWritePipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                                        ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
using WinUsbSetPipePolicyFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                            ULONG policyType, ULONG valueLength, PVOID value);
