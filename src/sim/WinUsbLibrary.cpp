// winusb.dll's calls over the simulated probes: interface handles are table entries,
// pipe transfers block on the simulation's clock up to the pipe's time-out.
#include "sim/WinUsbLibrary.h"

#include <cstdint>
#include <cstring>
#include <map>

#include "platform/emulated/Emulation.h"
#include "platform/emulated/Modules.h"
#include "sim/BlockingPipeTransfer.h"
#include "sim/WinUsbDevice.h"

namespace sim {

namespace {

// Answers WinUSB calls from one shared table that maps handle values to an open device file and
// its per-pipe time-outs. A handle starts in initialize, which claims the device, and ends in
// freeInterface, which gives the claim back; in between, the other calls find their entry again
// through entryOf. Reads and writes both run through transfer, which sends them to the probe, to
// an idle wait or nowhere. Failures set the thread's last error through fail, and policy and
// transfer calls are logged for the caller to inspect.
struct InterfaceEntry {
    HANDLE file = nullptr;
    WinUsbDeviceFile* device = nullptr;
    std::map<UCHAR, ULONG> transferTimeouts; // PIPE_TRANSFER_TIMEOUT per pipe; 0: none
};

// Handle values start at 0x5000 and grow by 0x10, so the first two are 0x5000 and 0x5010. A freed
// value is not given out again, so a stale handle finds no entry instead of someone else's.
struct State {
    std::map<std::uintptr_t, InterfaceEntry> interfaces;
    std::uintptr_t next = 0x5000;
    std::vector<WinUsbCall> calls;
};

State& state()
{
    static State s;
    return s;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The entry behind a handle while its device file is still open.
InterfaceEntry* entryOf(WINUSB_INTERFACE_HANDLE handle)
{
    auto found = state().interfaces.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == state().interfaces.end())
        return nullptr;
    InterfaceEntry& entry = found->second;
    // The stored device pointer is only compared here, not followed, because the device object may
    // be gone once its file is closed. Callers may use entry.device only after this check has
    // passed.
    if (emu::deviceFileOf(entry.file) != entry.device)
        return nullptr;
    return &entry;
}

BOOL WINAPI initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle)
{
    if (!interfaceHandle)
        return fail(ERROR_INVALID_PARAMETER);
    *interfaceHandle = nullptr;
    // The cast gives null both for a null pointer and for a device file of another kind, so both
    // end as an invalid handle.
    auto* device = dynamic_cast<WinUsbDeviceFile*>(emu::deviceFileOf(deviceHandle));
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    if (!device->probe())
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (device->layout().refuseInitialize)
        return fail(ERROR_GEN_FAILURE);
    // The claim is the last step that can fail: the refusals above leave nothing to release, and
    // each claim that succeeds gets a table entry for freeInterface to undo.
    if (const DWORD error = device->claim(); error != ERROR_SUCCESS)
        return fail(error);
    State& s = state();
    const std::uintptr_t value = s.next;
    s.next += 0x10;
    s.interfaces.emplace(value, InterfaceEntry{deviceHandle, device, {}});
    *interfaceHandle = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(value);
    return TRUE;
}

BOOL WINAPI freeInterface(WINUSB_INTERFACE_HANDLE interfaceHandle)
{
    // The table is searched directly, since entryOf also returns null for a handle whose device
    // file has closed, and such a handle must still be removable. The device is released only if
    // entryOf confirms it is still there.
    auto found = state().interfaces.find(reinterpret_cast<std::uintptr_t>(interfaceHandle));
    if (found == state().interfaces.end())
        return fail(ERROR_INVALID_HANDLE);
    if (InterfaceEntry* entry = entryOf(interfaceHandle))
        entry->device->release();
    state().interfaces.erase(found);
    return TRUE;
}

BOOL WINAPI queryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor)
{
    InterfaceEntry* entry = entryOf(interfaceHandle);
    if (!entry || !descriptor)
        return fail(ERROR_INVALID_HANDLE);
    const WinUsbLayout& layout = entry->device->layout();
    // Alternate setting 0 is the only one. This test precedes the simulated failure, so asking for
    // setting 1 ends the enumeration even on a layout that fails its query.
    if (alternateSetting != 0)
        return fail(ERROR_NO_MORE_ITEMS);
    if (layout.failInterfaceQuery)
        return fail(ERROR_GEN_FAILURE);
    *descriptor = USB_INTERFACE_DESCRIPTOR{9, 4, layout.interfaceNumber, 0,
                                           static_cast<UCHAR>(layout.pipes.size()), 0xFF, 0, 0, 0};
    return TRUE;
}

BOOL WINAPI queryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting, UCHAR pipeIndex,
                      PWINUSB_PIPE_INFORMATION information)
{
    InterfaceEntry* entry = entryOf(interfaceHandle);
    if (!entry || !information)
        return fail(ERROR_INVALID_HANDLE);
    const WinUsbLayout& layout = entry->device->layout();
    // With two pipes, indexes 0 and 1 are answered and index 2 ends the caller's enumeration.
    if (alternateSetting != 0 || pipeIndex >= layout.pipes.size())
        return fail(ERROR_NO_MORE_ITEMS);
    if (layout.failPipeQueryAt == pipeIndex)
        return fail(ERROR_GEN_FAILURE);
    const WinUsbPipe& pipe = layout.pipes[pipeIndex];
    *information = WINUSB_PIPE_INFORMATION{pipe.type, pipe.id, pipe.maximumPacketSize, pipe.interval};
    return TRUE;
}

BOOL WINAPI setPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, PVOID value)
{
    // Stays 0 when the value is null or shorter than four bytes, so a one-byte policy value is
    // logged as 0.
    ULONG number = 0;
    if (value && valueLength >= sizeof number)
        std::memcpy(&number, value, sizeof number);
    // Logged before any check, so refused calls appear in the log too.
    state().calls.push_back(WinUsbCall{"SetPipePolicy", pipeId, policyType, number});
    InterfaceEntry* entry = entryOf(interfaceHandle);
    if (!entry)
        return fail(ERROR_INVALID_HANDLE);
    if (!entry->device->pipe(pipeId) || !value)
        return fail(ERROR_INVALID_PARAMETER);
    // Only the time-out changes later transfers; other policies are accepted for a pipe the device
    // has and otherwise ignored.
    if (policyType == PIPE_TRANSFER_TIMEOUT) {
        if (valueLength != sizeof(ULONG))
            return fail(ERROR_INVALID_PARAMETER);
        entry->transferTimeouts[pipeId] = number;
    }
    return TRUE;
}

// Both pipe directions: the loader's pipes reach the probe; others idle or swallow.
BOOL transfer(const char* name, WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
              ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    // The log holds the length asked for, not the count moved, and includes calls that fail below.
    state().calls.push_back(WinUsbCall{name, pipeId, 0, length});
    if (transferred)
        *transferred = 0;
    InterfaceEntry* entry = entryOf(interfaceHandle);
    if (!entry)
        return fail(ERROR_INVALID_HANDLE);
    // The direction comes from the logged name, so readPipe must pass exactly this string. Bit 7
    // of the pipe id has to agree: 0x81 suits a read, 0x01 only a write.
    const bool in = std::strcmp(name, "ReadPipe") == 0;
    const WinUsbPipe* pipe = entry->device->pipe(pipeId);
    // Control and isochronous pipes are not for these calls; the direction must fit.
    if (!pipe || overlapped || (buffer == nullptr && length > 0) || ((pipeId & 0x80) != 0) != in ||
        pipe->type == UsbdPipeTypeIsochronous || pipe->type == UsbdPipeTypeControl)
        return fail(ERROR_INVALID_PARAMETER);
    Probe* probe = entry->device->probe();
    if (!probe)
        return fail(ERROR_DEVICE_NOT_CONNECTED);
    // A pipe whose time-out was never set gets a new entry of 0 here, which means no time-out.
    const std::int64_t timeout = entry->transferTimeouts[pipeId];
    PipeTransferResult result;
    // Only the main pipe of this direction reaches the probe. A read of another pipe finds no
    // data, and a write to one reports its full length as sent.
    if (pipe == entry->device->mainPipe(in))
        result = blockingPipeTransfer(*probe, entry->device->generation(), in ? Probe::inPipe : Probe::outPipe,
                                      buffer, length, timeout);
    else if (in)
        result = idlePipeRead(timeout);
    else
        result = PipeTransferResult{ERROR_SUCCESS, length};
    // Set before the error is returned, so a transfer that fails part way still reports what it
    // moved.
    if (transferred)
        *transferred = static_cast<ULONG>(result.count);
    return result.error == ERROR_SUCCESS ? TRUE : fail(result.error);
}

BOOL WINAPI readPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                     PULONG transferred, LPOVERLAPPED overlapped)
{
    return transfer("ReadPipe", interfaceHandle, pipeId, buffer, length, transferred, overlapped);
}

BOOL WINAPI writePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                      PULONG transferred, LPOVERLAPPED overlapped)
{
    return transfer("WritePipe", interfaceHandle, pipeId, buffer, length, transferred, overlapped);
}

template <typename Function>
FARPROC exported(Function function)
{
    // Whoever looks the function up must cast it back to its real signature before calling it.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

void provideWinUsbLibrary()
{
    emu::provideModule("winusb.dll", {
                                         {"WinUsb_Initialize", exported(&initialize)},
                                         {"WinUsb_Free", exported(&freeInterface)},
                                         {"WinUsb_QueryInterfaceSettings", exported(&queryInterfaceSettings)},
                                         {"WinUsb_QueryPipe", exported(&queryPipe)},
                                         {"WinUsb_ReadPipe", exported(&readPipe)},
                                         {"WinUsb_WritePipe", exported(&writePipe)},
                                         {"WinUsb_SetPipePolicy", exported(&setPipePolicy)},
                                     });
}

const std::vector<WinUsbCall>& winUsbCalls()
{
    // This is the live log: later calls add to it, so copy it to keep a snapshot.
    return state().calls;
}

void clearWinUsbCalls()
{
    // Open handles and their time-outs are untouched.
    state().calls.clear();
}

std::size_t winUsbOpenInterfaces()
{
    // A handle whose device file was closed without WinUsb_Free still counts.
    return state().interfaces.size();
}

} // namespace sim
