// The two kernel-driver pipes of a probe with their overlapped request blocks,
// shared by the kernel-driver and FTDI-chip links, and the helper that opens a pipe.
#pragma once

#include <memory>

#include "platform/win32.h"

// Pipe names below the device interface path, named from the host's side.
inline constexpr const char* pipeNameIn = "PIPE00";  // probe to host
inline constexpr const char* pipeNameOut = "PIPE01"; // host to probe

// Longest composed pipe name (path, backslash, pipe name) that openPipe accepts.
inline constexpr std::size_t pipeNameMaxLength = 255;

struct PipeHandles {
    PipeHandles();
    ~PipeHandles();
    PipeHandles(const PipeHandles&) = delete;
    PipeHandles& operator=(const PipeHandles&) = delete;

    HANDLE inPipe = INVALID_HANDLE_VALUE;   // all reads
    HANDLE outPipe = INVALID_HANDLE_VALUE;  // all writes
    OVERLAPPED inOverlapped{};              // its hEvent is the read event
    OVERLAPPED outOverlapped{};             // its hEvent is the write event
};

// Opens devicePath + "\" + pipeName for overlapped I/O. On failure returns
// INVALID_HANDLE_VALUE and leaves the reason in GetLastError(); a composed name
// longer than pipeNameMaxLength fails with ERROR_FILENAME_EXCED_RANGE.
HANDLE openPipe(const char* devicePath, const char* pipeName);

// Creates the unnamed auto-reset event of an overlapped request block; null on failure.
HANDLE createRequestEvent();

// Opens PIPE00, PIPE01 and both request events below devicePath, or throws HException
// ("device already in use", "cannot open device driver", "cannot create in overlapped
// event", "cannot create out overlapped event") with nothing left open.
std::unique_ptr<PipeHandles> openPipeHandles(const char* devicePath);
