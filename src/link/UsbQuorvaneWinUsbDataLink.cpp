// The WinUSB link: binding winusb.dll, pipe discovery and blocking pipe transfers.
#include "link/UsbQuorvaneWinUsbDataLink.h"

#include "link/HException.h"
#include "platform/ProcAddress.h"
#include "platform/winusb.h"

// Carries bulk transfers over WinUSB, with the library's functions looked up at run time and kept
// in this block beside the handles and pipe ids. Construction reports no failure; initialiseWinUsb
// does, and it must succeed before any transfer, because it obtains the interface handle and finds
// the pipes. A main-pipe transfer first brings that pipe's time-out up to date and then goes
// through one routine shared by both directions, which throws on failure.
struct WinUsbState {
    HANDLE deviceFile = INVALID_HANDLE_VALUE;
    HMODULE module = nullptr;
    WINUSB_INTERFACE_HANDLE interfaceHandle = nullptr;
    UCHAR inPipeId = 0;
    UCHAR outPipeId = 0;
    UCHAR auxInPipeId = 0;
    WinUsbInitializeFn initialize = nullptr;
    WinUsbFreeFn free = nullptr;
    WinUsbQueryInterfaceSettingsFn queryInterfaceSettings = nullptr;
    WinUsbQueryPipeFn queryPipe = nullptr;
    WinUsbReadPipeFn readPipe = nullptr;
    WinUsbWritePipeFn writePipe = nullptr;
    WinUsbSetPipePolicyFn setPipePolicy = nullptr;
    // The transfer time-out last given to the main IN and OUT pipes.
    static constexpr ULONG notApplied = 0xFFFFFFFFu;
    // The starting value 0xFFFFFFFF can never equal a time-out derived from a positive int, so the
    // first transfer on each pipe sets the policy.
    ULONG inPipeTimeout = notApplied;
    ULONG outPipeTimeout = notApplied;

    bool bound() const
    {
        // One missing function is enough to make the link unusable, so later code can call them
        // all once initialisation has passed.
        return module && initialize && free && queryInterfaceSettings && queryPipe && readPipe && writePipe &&
            setPipePolicy;
    }
};

namespace {

bool openHandle(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

} // namespace

UsbQuorvaneWinUsbDataLink::UsbQuorvaneWinUsbDataLink(const UsbDeviceInfo& device)
    : state(new WinUsbState)
{
    const std::string path = device.devicePath();
    // WinUSB requires a device handle opened with FILE_FLAG_OVERLAPPED, even though the transfers
    // here are blocking. A failed open is not reported at this point; the invalid handle makes
    // initialiseWinUsb return false.
    state->deviceFile = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    state->module = LoadLibraryA("winusb.dll");
    HMODULE module = state->module;
    state->initialize = lookUpProc<WinUsbInitializeFn>(module, "WinUsb_Initialize");
    state->free = lookUpProc<WinUsbFreeFn>(module, "WinUsb_Free");
    state->queryInterfaceSettings =
        lookUpProc<WinUsbQueryInterfaceSettingsFn>(module, "WinUsb_QueryInterfaceSettings");
    state->queryPipe = lookUpProc<WinUsbQueryPipeFn>(module, "WinUsb_QueryPipe");
    state->readPipe = lookUpProc<WinUsbReadPipeFn>(module, "WinUsb_ReadPipe");
    state->writePipe = lookUpProc<WinUsbWritePipeFn>(module, "WinUsb_WritePipe");
    state->setPipePolicy = lookUpProc<WinUsbSetPipePolicyFn>(module, "WinUsb_SetPipePolicy");
}

UsbQuorvaneWinUsbDataLink::~UsbQuorvaneWinUsbDataLink()
{
    // The order matters: the free function lives inside the loaded library and the interface rests
    // on the device file, so the interface goes first and the other two follow.
    if (state->interfaceHandle && state->free)
        state->free(state->interfaceHandle);
    if (state->module)
        FreeLibrary(state->module);
    if (openHandle(state->deviceFile))
        CloseHandle(state->deviceFile);
    delete state;
}

bool UsbQuorvaneWinUsbDataLink::initialiseWinUsb()
{
    if (!state->bound() || !openHandle(state->deviceFile))
        return false;
    // An interface handle from an earlier call is kept, so calling again only repeats the pipe
    // search and does not open a second interface.
    if (!state->interfaceHandle && !state->initialize(state->deviceFile, &state->interfaceHandle)) {
        state->interfaceHandle = nullptr;
        return false;
    }
    // Cleared so that a repeated search starts afresh; the first-found tests below rely on 0
    // meaning not found.
    state->inPipeId = state->outPipeId = state->auxInPipeId = 0;
    USB_INTERFACE_DESCRIPTOR settings{};
    if (!state->queryInterfaceSettings(state->interfaceHandle, 0, &settings))
        return false;
    for (UCHAR index = 0; index < settings.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        // A failed query gives up the whole search, though ids found so far stay in the state.
        if (!state->queryPipe(state->interfaceHandle, 0, index, &pipe))
            return false;
        // Interrupt, isochronous and control pipes are never chosen.
        if (pipe.PipeType != UsbdPipeTypeBulk)
            continue;
        // Bit 0x80 marks an IN pipe. Bulk pipes 0x81, 0x02, 0x83 give main IN 0x81, OUT 0x02 and
        // auxiliary IN 0x83. With more than two IN pipes the last becomes the auxiliary one.
        if (pipe.PipeId & 0x80) {
            if (state->inPipeId == 0) {
                state->inPipeId = pipe.PipeId;
            } else {
                state->auxInPipeId = pipe.PipeId;
                // The auxiliary pipe gets the time-out in force now; later changes to timeoutMs do
                // not reach it unless initialisation runs again.
                ULONG timeout = static_cast<ULONG>(timeoutMs);
                state->setPipePolicy(state->interfaceHandle, state->auxInPipeId, PIPE_TRANSFER_TIMEOUT,
                                     sizeof timeout, &timeout);
            }
        } else if (state->outPipeId == 0) {
            state->outPipeId = pipe.PipeId;
        }
    }
    return true;
}

// WinUSB waits for ever on a pipe without a transfer time-out, and a probe that
// stops answering would hang the program. The main pipes therefore get the link's
// current time-out before a transfer whenever it differs from what they last got.
void UsbQuorvaneWinUsbDataLink::boundMainPipe(unsigned char pipeId)
{
    // Pipe id 0 means that the search found no such pipe, so there is nothing to set a policy on.
    if (pipeId == 0 || !state->setPipePolicy || !state->interfaceHandle)
        return;
    // A reference, so that the assignment at the end updates the remembered value of the pipe
    // actually set.
    ULONG& applied = pipeId == state->outPipeId ? state->outPipeTimeout : state->inPipeTimeout;
    // A time-out of 0 or less would mean "wait for ever" to WinUSB; keep at least 1 ms.
    ULONG timeout = timeoutMs > 0 ? static_cast<ULONG>(timeoutMs) : 1;
    if (applied == timeout)
        return;
    // Remembered only on success; a refused setting is tried again before the next transfer.
    if (state->setPipePolicy(state->interfaceHandle, pipeId, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout))
        applied = timeout;
}

int UsbQuorvaneWinUsbDataLink::transfer(bool in, unsigned char pipeId, void* buffer, int length)
{
    // Both functions have the same type, so one body serves both directions and only the error
    // text differs.
    const auto call = in ? state->readPipe : state->writePipe;
    // Before a successful initialisation the interface handle is null, so a transfer tried too
    // early throws here. The length test also keeps a negative value from becoming a huge ULONG.
    if (!call || !state->interfaceHandle || length < 0)
        throw HException(in ? "read operation failed" : "write operation failed");
    ULONG transferred = 0;
    // The null last argument asks for no overlapped operation, so the call returns only when the
    // transfer has finished, failed or timed out.
    if (!call(state->interfaceHandle, pipeId, static_cast<PUCHAR>(buffer), static_cast<ULONG>(length),
              &transferred, nullptr))
        throw HException(in ? "read operation failed" : "write operation failed");
    // The count is capped at length, so callers never see more bytes than they asked for; it can
    // be less after a short transfer.
    return transferred > static_cast<ULONG>(length) ? length : static_cast<int>(transferred);
}

int UsbQuorvaneWinUsbDataLink::read(void* buffer, int length)
{
    // Must come before the transfer, since a changed timeoutMs takes effect only through this
    // call.
    boundMainPipe(state->inPipeId);
    return transfer(true, state->inPipeId, buffer, length);
}

int UsbQuorvaneWinUsbDataLink::write(const void* buffer, int length)
{
    boundMainPipe(state->outPipeId);
    // WinUSB only reads from a write's buffer.
    return transfer(false, state->outPipeId, const_cast<void*>(buffer), length);
}

int UsbQuorvaneWinUsbDataLink::readRaw(void*, int)
{
    // Raw transfers do nothing on this link: the buffer is left untouched, and the answer is 0
    // rather than a negative failure code.
    return 0;
}

int UsbQuorvaneWinUsbDataLink::writeRaw(const void*, int)
{
    return 0;
}

void UsbQuorvaneWinUsbDataLink::reset() {}

int UsbQuorvaneWinUsbDataLink::readAuxiliary(void* buffer, int length)
{
    // Keeps the time-out it was given at initialisation.
    return transfer(true, state->auxInPipeId, buffer, length);
}

int UsbQuorvaneWinUsbDataLink::inPipe() const
{
    // 0 until initialiseWinUsb has found a bulk IN pipe; the two getters below follow the same
    // rule for their pipes.
    return state->inPipeId;
}

int UsbQuorvaneWinUsbDataLink::outPipe() const
{
    return state->outPipeId;
}

int UsbQuorvaneWinUsbDataLink::auxInPipe() const
{
    return state->auxInPipeId;
}
