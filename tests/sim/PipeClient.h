// A bare client of the maker's driver pipes for the simulation's own tests: opens
// PIPE01 and PIPE00 of a probe overlapped and moves bytes with bounded waits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"
#include "platform/win32.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes shortFrame(std::uint8_t code)
{
    const auto& guard = buildconstants::commandGuard;
    return {code, guard[0], guard[1], guard[2], guard[3]};
}

inline Bytes rangeFrame(std::uint8_t code, std::uint32_t address, std::uint32_t length)
{
    Bytes frame = shortFrame(code);
    frame.resize(13);
    le::put32(frame.data() + 5, address);
    le::put32(frame.data() + 9, length);
    return frame;
}

class PipeClient {
public:
    explicit PipeClient(const std::string& devicePath)
    {
        in = open(devicePath + "\\PIPE00");
        out = open(devicePath + "\\PIPE01");
        inOv.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        outOv.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    ~PipeClient()
    {
        for (HANDLE h : {in, out, inOv.hEvent, outOv.hEvent})
            if (h != INVALID_HANDLE_VALUE && h != nullptr)
                CloseHandle(h);
    }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool opened() const { return in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE; }

    // Writes everything; false on failure or time-out.
    bool send(const Bytes& bytes, DWORD timeoutMs = 5000)
    {
        DWORD done = 0;
        if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &outOv)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            if (WaitForSingleObject(outOv.hEvent, timeoutMs) != WAIT_OBJECT_0) {
                CancelIoEx(out, &outOv);
                GetOverlappedResult(out, &outOv, &done, TRUE);
                return false;
            }
            if (!GetOverlappedResult(out, &outOv, &done, FALSE))
                return false;
        }
        return done == bytes.size();
    }

    // Reads until `count` bytes arrived or a read waits longer than timeoutMs.
    Bytes receive(std::size_t count, DWORD timeoutMs = 5000)
    {
        Bytes bytes;
        while (bytes.size() < count) {
            std::uint8_t buffer[4096];
            DWORD got = 0;
            const DWORD ask = rawReads ? DWORD{sizeof buffer}
                                       : static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, count - bytes.size()));
            if (!ReadFile(in, buffer, ask, &got, &inOv)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    break;
                if (WaitForSingleObject(inOv.hEvent, timeoutMs) != WAIT_OBJECT_0) {
                    CancelIoEx(in, &inOv);
                    GetOverlappedResult(in, &inOv, &got, TRUE);
                    break;
                }
                if (!GetOverlappedResult(in, &inOv, &got, FALSE))
                    break;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    // The payload behind an FTDI chip: raw reads of 4096 bytes, two status bytes
    // dropped from every 64-byte packet, until `count` bytes or timeoutMs have passed.
    Bytes receiveFtdi(std::size_t count, DWORD timeoutMs = 5000)
    {
        Bytes payload;
        const DWORD start = GetTickCount();
        while (payload.size() < count && GetTickCount() - start <= timeoutMs) {
            rawReads = true;
            const Bytes raw = receive(1, timeoutMs);
            rawReads = false;
            if (raw.empty())
                break;
            for (std::size_t at = 0; at < raw.size(); at += 64)
                for (std::size_t i = at + 2; i < std::min(raw.size(), at + 64); ++i)
                    payload.push_back(raw[i]);
        }
        return payload;
    }

    Bytes command(const Bytes& frame, std::size_t replySize, DWORD timeoutMs = 5000)
    {
        if (!send(frame, timeoutMs))
            return {};
        return receive(replySize, timeoutMs);
    }

    // Ask for 4096 bytes per read whatever is missing (the FTDI link's raw reads).
    bool rawReads = false;
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    OVERLAPPED inOv{};
    OVERLAPPED outOv{};

private:
    static HANDLE open(const std::string& path)
    {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
};

} // namespace simtest
