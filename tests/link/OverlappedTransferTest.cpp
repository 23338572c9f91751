// The overlapped-transfer helper against the system's own overlapped I/O: a named
// pipe plays the driver's pipe, so the calls the links make (pending requests, waits,
// CancelIoEx with a waiting GetOverlappedResult) are checked against a real
// implementation of them, not only against the emulation. Windows only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/OverlappedTransfer.h"
#include "link/PipeHandles.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t untouched = 0xEE;

// The host's end of a named pipe opened for overlapped I/O, as the links open the
// driver's pipes, and the far end, through which the test plays the device.
class OverlappedTransfer : public testing::Test {
protected:
    OverlappedTransfer()
    {
        const std::string name = "\\\\.\\pipe\\quorvane-overlapped-" + std::to_string(GetCurrentProcessId());
        device = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                  4096, 4096, 0, nullptr);
        host = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        request.hEvent = createRequestEvent();
    }
    ~OverlappedTransfer() override
    {
        for (HANDLE handle : {host, device, request.hEvent})
            if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
                CloseHandle(handle);
    }

    void SetUp() override
    {
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        ASSERT_NE(host, INVALID_HANDLE_VALUE);
        ASSERT_NE(request.hEvent, nullptr);
    }

    void deviceSends(const Bytes& bytes)
    {
        DWORD sent = 0;
        ASSERT_TRUE(WriteFile(device, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, nullptr));
        ASSERT_EQ(sent, bytes.size());
    }

    Bytes deviceReceives(DWORD length)
    {
        Bytes bytes(length);
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(device, bytes.data(), length, &got, nullptr));
        bytes.resize(got);
        return bytes;
    }

    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE host = INVALID_HANDLE_VALUE;
    OVERLAPPED request{};
};

TEST_F(OverlappedTransfer, CallsBehaveAsTheHelperExpects)
{
    // A read with nothing to read goes pending and is not finished yet.
    Bytes buffer(4, untouched);
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(host, buffer.data(), 4, &count, &request));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResult(host, &request, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(request.hEvent, 0), WAIT_TIMEOUT);

    // The device's bytes finish it and set the event.
    deviceSends({1, 2});
    EXPECT_EQ(WaitForSingleObject(request.hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(host, &request, &count, FALSE));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer, (Bytes{1, 2, untouched, untouched}));

    // Cancelled while pending: the waiting GetOverlappedResult reports the abort, and
    // bytes that come afterwards stay in the pipe instead of reaching the buffer.
    buffer.assign(4, untouched);
    EXPECT_FALSE(ReadFile(host, buffer.data(), 4, &count, &request));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(host, &request));
    EXPECT_FALSE(GetOverlappedResult(host, &request, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    deviceSends({3, 4});
    EXPECT_EQ(buffer, Bytes(4, untouched));
    EXPECT_EQ(readOnce(host, request, buffer.data(), 4, 5000).count, 2u);
    EXPECT_EQ(buffer, (Bytes{3, 4, untouched, untouched}));
}

TEST_F(OverlappedTransfer, ACancelThatComesAfterTheBytesLosesNone)
{
    // The device answers after the host stopped waiting and before its cancel: the
    // bytes end either in the request's result or, if the cancel won, in the pipe.
    Bytes buffer(4, untouched);
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(host, buffer.data(), 4, &count, &request));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(request.hEvent, 0), WAIT_TIMEOUT);
    deviceSends({5, 6, 7});
    CancelIoEx(host, &request);
    if (GetOverlappedResult(host, &request, &count, TRUE)) {
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(buffer, (Bytes{5, 6, 7, untouched}));
    } else {
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(buffer, Bytes(4, untouched));
        const TransferResult again = readOnce(host, request, buffer.data(), 4, 5000);
        EXPECT_EQ(again.outcome, TransferOutcome::done);
        EXPECT_EQ(buffer, (Bytes{5, 6, 7, untouched}));
    }
}

TEST_F(OverlappedTransfer, TimedOutReadIsTakenBackAndALateAnswerNeverReachesTheBuffer)
{
    Bytes buffer(4, untouched);
    const TransferResult r = readOnce(host, request, buffer.data(), 4, 20);
    EXPECT_EQ(r.outcome, TransferOutcome::timedOut);
    EXPECT_EQ(readAttempt(host, request, buffer.data(), 4, 20), -1);

    deviceSends({8, 9});
    EXPECT_EQ(buffer, Bytes(4, untouched));

    // The bytes wait in the pipe for the next request on the same block.
    const TransferResult next = readOnce(host, request, buffer.data(), 4, 5000);
    EXPECT_EQ(next.outcome, TransferOutcome::done);
    EXPECT_EQ(next.count, 2u);
    EXPECT_EQ(buffer, (Bytes{8, 9, untouched, untouched}));
}

TEST_F(OverlappedTransfer, WritesAndReadsMoveTheBytes)
{
    const Bytes sent{0x01, 0x5A, 0xA5, 0xFF};
    EXPECT_EQ(writeAttempt(host, request, sent.data(), 4, 5000), 4);
    EXPECT_EQ(deviceReceives(4), sent);
    EXPECT_EQ(writeAll(host, request, sent.data(), 4, 5000), TransferOutcome::done);
    EXPECT_EQ(deviceReceives(4), sent);

    deviceSends(sent);
    Bytes buffer(8, untouched);
    EXPECT_EQ(readAttempt(host, request, buffer.data(), 8, 5000), 4);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), sent);
}

} // namespace
