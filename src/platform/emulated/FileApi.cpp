// CreateFileA, ReadFile, WriteFile, GetOverlappedResult, CancelIo(Ex) and
// DeviceIoControl over the installed device provider.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/emulated/EventObject.h"
#include "platform/emulated/FileObject.h"
#include "platform/win32.h"

using emu::FileObject;
using emu::HandleTable;
using emu::Transfer;

namespace {

// Longest name CreateFileA takes with the \\?\ prefix.
constexpr std::size_t longestPath = 32767;

std::shared_ptr<FileObject> findFile(HANDLE handle)
{
    auto file = HandleTable::instance().find<FileObject>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

// Devices react on the clock or in the provider's event handling; let them catch
// up with the time that passed (in the program, real time) before a call looks at them.
void catchUp()
{
    emu::Clock::instance().catchUp();
}

// Runs the devices until done() holds or the emulation's stand-in for "never" has
// passed, for waits that Windows would not end any other way.
bool waitUntil(const std::function<bool()>& done)
{
    auto& clock = emu::Clock::instance();
    if (clock.runUntil(clock.now() + emu::Clock::neverNanos, done))
        return true;
    std::fprintf(stderr, "emulated Win32: a wait that Windows would never end gave up after %lld ms\n",
                 static_cast<long long>(emu::Clock::neverNanos / emu::Clock::nanosPerMilli));
    return false;
}

bool waitForTransfer(const std::shared_ptr<Transfer>& transfer)
{
    return waitUntil([&transfer] { return !transfer->active(); });
}

// Reports a finished request as the synchronous calls do.
BOOL reportResult(const Transfer& transfer, LPDWORD count)
{
    if (count)
        *count = static_cast<DWORD>(transfer.transferred());
    if (transfer.error() != ERROR_SUCCESS) {
        SetLastError(transfer.error());
        return FALSE;
    }
    return TRUE;
}

// A synchronous call whose request never finished: Windows would still be waiting.
// The request is taken back and no longer reports into the caller's memory.
BOOL abandon(FileObject& file, const std::shared_ptr<Transfer>& transfer)
{
    file.forgetCaller(*transfer);
    file.cancel(nullptr);
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
}

// The common path of ReadFile and WriteFile.
BOOL startTransfer(HANDLE handle, Transfer::Direction direction, void* buffer, DWORD length, LPDWORD count,
                   LPOVERLAPPED overlapped)
{
    if (count)
        *count = 0;
    catchUp();
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    if ((buffer == nullptr && length > 0) || (file->overlapped() && overlapped == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto request = std::make_shared<Transfer>(
        direction, length, direction == Transfer::Direction::write ? static_cast<const std::uint8_t*>(buffer) : nullptr);
    std::shared_ptr<Transfer> transfer = file->start(request, buffer, overlapped);
    if (transfer->active()) {
        if (file->overlapped()) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A handle opened without FILE_FLAG_OVERLAPPED blocks until the device is done.
        if (!waitForTransfer(transfer))
            return abandon(*file, transfer);
    }
    return reportResult(*transfer, count);
}

} // namespace

namespace emu {

DeviceFile* deviceFileOf(HANDLE handle)
{
    auto file = HandleTable::instance().find<FileObject>(handle);
    return file ? &file->device() : nullptr;
}

} // namespace emu

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (std::strlen(fileName) > longestPath) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition != OPEN_EXISTING) {
        // Devices exist or they don't; nothing here creates files.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    catchUp();
    emu::DeviceProvider* provider = emu::deviceProvider();
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<emu::DeviceFile> device =
        provider ? provider->open(fileName, desiredAccess, shareMode, error) : nullptr;
    if (!device) {
        SetLastError(error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error);
        return INVALID_HANDLE_VALUE;
    }
    const bool overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    return HandleTable::instance().insert(std::make_shared<FileObject>(std::move(device), overlapped));
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    return startTransfer(file, Transfer::Direction::read, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped)
{
    // The buffer is only read: the transfer copies it when the request starts.
    return startTransfer(file, Transfer::Direction::write, const_cast<void*>(buffer), bytesToWrite, bytesWritten,
                         overlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    if (overlapped == nullptr || bytesTransferred == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    catchUp();
    std::shared_ptr<Transfer> transfer = file->latestOn(overlapped);
    if (transfer && transfer->active() && wait) {
        // Waits as Windows does, on the block's event (consumed, as a wait consumes an
        // auto-reset event) until the request is done, however long that takes.
        if (!waitForTransfer(transfer)) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (auto event = HandleTable::instance().find<emu::EventObject>(emu::overlappedEvent(*overlapped)))
            event->consume();
    }
    if (!transfer) {
        // No request of ours used this block: report what the block says, as Windows does.
        if (overlapped->Internal == emu::statusPending) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
        const DWORD error = emu::errorFromStatus(overlapped->Internal);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    if (transfer->active()) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    return reportResult(*transfer, bytesTransferred);
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped)
{
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    if (file->cancel(overlapped) == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE handle)
{
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    file->cancel(nullptr);
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE handle, DWORD code, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                            DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped)
{
    if (bytesReturned)
        *bytesReturned = 0;
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    if ((inBuffer == nullptr && inBufferSize > 0) || (outBuffer == nullptr && outBufferSize > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    catchUp();
    auto request = Transfer::makeControl(code, inBuffer, inBufferSize, outBufferSize);
    std::shared_ptr<Transfer> transfer = file->start(request, outBuffer, overlapped);
    if (transfer->active()) {
        if (file->overlapped() && overlapped) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        if (!file->overlapped()) {
            if (!waitForTransfer(transfer))
                return abandon(*file, transfer);
        } else {
            // kernel32 waits on the file itself, which any request on it completing
            // signals, and then reads a status block the driver may not have written
            // yet. Sharing an overlapped handle between such a call and requests still
            // running is the caller's mistake; it shows here as a failure.
            if (!waitUntil([&file] { return file->signalled(); }) || transfer->active()) {
                file->forgetCaller(*transfer);
                SetLastError(ERROR_IO_PENDING);
                return FALSE;
            }
        }
    }
    return reportResult(*transfer, bytesReturned);
}
