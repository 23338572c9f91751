// Opening the kernel driver's pipes and releasing what a link holds of them.
#include "link/PipeHandles.h"

#include <string>

#include "link/HException.h"
#include "platform/DeviceAdvice.h"

namespace {

bool isOpen(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

void closeIfOpen(HANDLE& handle)
{
    if (isOpen(handle))
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

} // namespace

PipeHandles::PipeHandles()
{
    inOverlapped.hEvent = INVALID_HANDLE_VALUE;
    outOverlapped.hEvent = INVALID_HANDLE_VALUE;
}

PipeHandles::~PipeHandles()
{
    // Closing a pipe cancels whatever is still outstanding on it, so the events go last.
    closeIfOpen(inPipe);
    closeIfOpen(outPipe);
    closeIfOpen(inOverlapped.hEvent);
    closeIfOpen(outOverlapped.hEvent);
}

HANDLE openPipe(const char* devicePath, const char* pipeName)
{
    std::string name = devicePath ? devicePath : "";
    name += '\\';
    name += pipeName ? pipeName : "";
    if (name.size() > pipeNameMaxLength) {
        // Refused like a path naming no device, without asking the system.
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

HANDLE createRequestEvent()
{
    return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

namespace {

[[noreturn]] void throwOpenFailure(DWORD error)
{
    if (error == ERROR_BUSY)
        throw HException("device already in use");
    // Where the system knows a remedy the user can apply (on Linux, permission for
    // the device), it follows the text.
    const std::string advice = deviceOpenAdvice(error);
    throw HException(advice.empty() ? std::string("cannot open device driver") : "cannot open device driver: " + advice);
}

} // namespace

std::unique_ptr<PipeHandles> openPipeHandles(const char* devicePath)
{
    auto pipes = std::make_unique<PipeHandles>(); // released, closing what it holds, on every throw
    pipes->inPipe = openPipe(devicePath, pipeNameIn);
    if (pipes->inPipe == INVALID_HANDLE_VALUE)
        throwOpenFailure(GetLastError());
    pipes->outPipe = openPipe(devicePath, pipeNameOut);
    if (pipes->outPipe == INVALID_HANDLE_VALUE)
        throwOpenFailure(GetLastError());
    pipes->inOverlapped.hEvent = createRequestEvent();
    if (!pipes->inOverlapped.hEvent)
        throw HException("cannot create in overlapped event");
    pipes->outOverlapped.hEvent = createRequestEvent();
    if (!pipes->outOverlapped.hEvent)
        throw HException("cannot create out overlapped event");
    return pipes;
}
