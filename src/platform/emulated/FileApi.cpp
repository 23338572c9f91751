// CreateFileA, ReadFile, WriteFile, GetOverlappedResult, CancelIo(Ex) and
// DeviceIoControl over the installed device provider.
#include <cstdint>
#include <cstring>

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

// Devices react on the clock; let them catch up with the time that passed (in the
// program, real time) before a call looks at them.
void catchUp()
{
    emu::Clock::instance().runDue();
}

bool waitForTransfer(const std::shared_ptr<Transfer>& transfer)
{
    return emu::Clock::instance().runUntilDone([&transfer] { return !transfer->active(); });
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
    std::shared_ptr<Transfer> transfer = file->start(direction, buffer, length, overlapped);
    if (transfer->active()) {
        if (file->overlapped()) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A handle opened without FILE_FLAG_OVERLAPPED blocks until the device is done.
        if (!waitForTransfer(transfer)) {
            file->cancel(overlapped);
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
    }
    if (count)
        *count = static_cast<DWORD>(transfer->transferred());
    if (transfer->error() != ERROR_SUCCESS) {
        SetLastError(transfer->error());
        return FALSE;
    }
    return TRUE;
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
    if (transfer->active() && (!wait || !waitForTransfer(transfer))) {
        // Not waiting, or a wait that nothing could ever end.
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *bytesTransferred = static_cast<DWORD>(transfer->transferred());
    if (transfer->error() != ERROR_SUCCESS) {
        SetLastError(transfer->error());
        return FALSE;
    }
    return TRUE;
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
    std::shared_ptr<FileObject> file = findFile(handle);
    if (!file)
        return FALSE;
    if ((inBuffer == nullptr && inBufferSize > 0) || (outBuffer == nullptr && outBufferSize > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    catchUp();
    DWORD returned = 0;
    // Controls complete synchronously; an OVERLAPPED block just receives the outcome.
    const DWORD error = file->device().ioControl(code, inBuffer, inBufferSize, outBuffer, outBufferSize, returned);
    if (bytesReturned)
        *bytesReturned = returned;
    if (overlapped) {
        overlapped->Internal = emu::statusFromError(error);
        overlapped->InternalHigh = returned;
        emu::EventObject::setByHandle(reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(overlapped->hEvent) &
                                                                ~std::uintptr_t{1}));
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
