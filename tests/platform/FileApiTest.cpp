// Overlapped file I/O of the emulation: completion at once or pending, results,
// cancellation, closing with requests outstanding, and device controls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/FakeDevice.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test one overlapped file on the fake provider and a block with its own event, all on
// virtual time. A request that cannot finish at once waits in state().pending until the test
// completes it, directly or through a clock event. A blocking call runs those clock events itself,
// so whatever should end the wait has to be scheduled before the call.
struct FileApi : ::testing::Test {
    FileApi()
    {
        // The clock and the handle table are shared by the whole process, so anything an earlier
        // test left is dropped before new handles are made.
        emu::Clock::instance().useVirtualTime();
        emu::Clock::instance().clearEvents();
        emu::closeAllHandles();
        // Must come before CreateFileA, which finds the path through the current provider. The one
        // replaced is kept for the destructor.
        previous = emu::setDeviceProvider(&provider);
        file = CreateFileA(provider.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        // Auto-reset and initially unset: a successful wait uses the signal up.
        ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    ~FileApi() override
    {
        // Closing comes first because it can still call into the fake device, and a cancel there
        // schedules a clock event. Clearing the clock last removes such events before they can run
        // in a later test. The old provider is put back before the member provider is destroyed.
        emu::closeAllHandles();
        emu::setDeviceProvider(previous);
        emu::Clock::instance().clearEvents();
    }
    // Finishes the oldest pending request after `ms` of virtual time. A read receives `bytes`; a
    // write ignores them and reports its full length.
    void completeLater(std::int64_t ms, Bytes bytes)
    {
        emu::Clock::instance().scheduleAfter(ms * emu::Clock::nanosPerMilli, [this, bytes] {
            // The request is picked when the event runs, not when it is scheduled. The caller may
            // therefore submit it afterwards, but pending must not be empty by then.
            auto transfer = state().pending.front();
            state().pending.pop_front();
            if (transfer->isRead())
                transfer->completeRead(bytes.data(), bytes.size());
            else
                transfer->completeWrite(transfer->length());
        });
    }
    // The open file shares this state, so changing a flag here affects the handle the fixture has
    // already opened.
    platformtest::FakeDeviceState& state() { return *provider.device; }

    platformtest::FakeProvider provider;
    emu::DeviceProvider* previous = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
};

TEST_F(FileApi, OpenFailsForUnknownPathsAndWithoutAProvider)
{
    EXPECT_EQ(CreateFileA("\\\\?\\nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Now the path is right but there is nobody to ask, and the error is the same as for an
    // unknown path. The destructor still restores the provider saved at construction.
    emu::setDeviceProvider(nullptr);
    EXPECT_EQ(CreateFileA(provider.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(emu::openHandleCount(), 2u) << "the fixture's file and event only";
}

TEST_F(FileApi, AReadThatCanCompleteAtOnceDoes)
{
    // Ready bytes make the fake device complete the read inside ReadFile, so the call returns TRUE
    // without the clock moving. Three bytes for a buffer of eight are a complete, short read.
    state().readyBytes = {1, 2, 3};
    std::uint8_t buffer[8] = {};
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, &ov));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 3u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0) << "the event is set as well";
}

TEST_F(FileApi, APendingReadCompletesOnTheClockIntoTheCallersBuffer)
{
    std::uint8_t buffer[8] = {};
    DWORD count = 99;
    ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, &count, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(ov.Internal, 0x103u) << "STATUS_PENDING while it runs";
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    completeLater(40, {7, 8});
    // The wait runs the clock to the completion at 40 ms, well before its limit. It also consumes
    // the auto-reset event, so the result is then fetched without waiting.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 1000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(file, &ov, &count, FALSE));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);
    EXPECT_EQ(ov.InternalHigh, 2u);
}

TEST_F(FileApi, AWaitingResultRunsTheClockUntilTheRequestIsDone)
{
    const Bytes data = {1, 2, 3, 4};
    DWORD count = 0;
    ASSERT_FALSE(WriteFile(file, data.data(), 4, &count, &ov));
    // The empty data does not matter for a write: it completes with the transfer's own length,
    // hence the count of 4 below.
    completeLater(25, {});
    const DWORD before = GetTickCount();
    ASSERT_TRUE(GetOverlappedResult(file, &ov, &count, TRUE));
    EXPECT_EQ(count, 4u);
    // Virtual time moves exactly to the completion, so the difference is 25 and needs no
    // tolerance.
    EXPECT_EQ(GetTickCount() - before, 25u);
}

TEST_F(FileApi, ACancelledReadRunsUntilTheDeviceGivesItBack)
{
    std::uint8_t buffer[16];
    // A known pattern, so that a write into the buffer by the cancelled read would show.
    std::memset(buffer, 0xAA, sizeof buffer);
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(file, buffer, 16, &count, &ov));
    // Cancelling only asks. The fake device schedules the abort 1 ms ahead, and no time passes
    // until a call waits, so the request still counts as running in the checks that follow.
    ASSERT_TRUE(CancelIoEx(file, &ov));
    EXPECT_EQ(state().cancels, 1);
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE) << "the cancel has not taken hold yet";
    EXPECT_TRUE(CancelIoEx(file, &ov)) << "still running, so still found";
    EXPECT_EQ(state().cancels, 1) << "the device is asked once";

    // Waiting runs the clock over that 1 ms, and the request ends as aborted.
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    // STATUS_CANCELLED: the block holds the NT status, while GetLastError gives the Win32 code for
    // the same outcome.
    EXPECT_EQ(ov.Internal, 0xC0000120u);
    EXPECT_EQ(buffer[0], 0xAA);
    const Bytes late(16, 0x55);
    // The fake device does not take a cancelled transfer out of pending, so it can be completed a
    // second time here. The second completion must change nothing.
    state().pending.front()->completeRead(late.data(), late.size());
    EXPECT_EQ(buffer[0], 0xAA) << "a transfer completes once";

    EXPECT_FALSE(CancelIoEx(file, &ov)) << "nothing left to cancel";
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(FileApi, ARequestThatFinishesBeforeItsCancelTakesHoldKeepsItsResult)
{
    std::uint8_t buffer[4] = {};
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(file, buffer, 4, &count, &ov));
    ASSERT_TRUE(CancelIoEx(file, &ov));
    const Bytes reply = {4, 5};
    // Completed before the clock has moved, and so ahead of the abort due in 1 ms. The two bytes
    // stand although the cancel was accepted.
    state().pending.front()->completeRead(reply.data(), reply.size());
    ASSERT_TRUE(GetOverlappedResult(file, &ov, &count, TRUE));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), reply);
}

TEST_F(FileApi, AWaitForARequestNothingFinishesBlocksUntilTheClockGivesUp)
{
    // The cancel is then counted but schedules nothing, which leaves the clock without any event
    // that could end the wait.
    state().ignoreCancels = true;
    std::uint8_t buffer[4] = {};
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(file, buffer, 4, &count, &ov));
    ASSERT_TRUE(CancelIoEx(file, &ov));
    const emu::Clock::Nanos before = emu::Clock::instance().now();
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &count, TRUE));
    // With nothing to run, the clock advances by its full "never" span and the call fails instead
    // of hanging.
    EXPECT_EQ(emu::Clock::instance().now() - before, emu::Clock::neverNanos);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_FAILED);
    state().pending.front()->completeRead(nullptr, 0); // let the fixture close cleanly
}

TEST_F(FileApi, ARequestStillRunningAtCloseCompletesIntoItsBlockLater)
{
    // As on Windows: closing cancels, and the cancelled request still reports into
    // its OVERLAPPED block, buffer and event when the device gives it back. A caller
    // that had freed them would show up in the sanitizer build.
    std::uint8_t buffer[4] = {};
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(file, buffer, 4, &count, &ov));
    // Set before closing, so that the cancel issued by CloseHandle schedules no abort and the test
    // itself decides when the request ends.
    state().ignoreCancels = true;
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(state().cancels, 1);
    EXPECT_EQ(state().closes, 1);
    EXPECT_EQ(ov.Internal, 0x103u) << "STATUS_PENDING until the device gives it back";

    const Bytes late = {9, 8, 7};
    // The file handle is gone, but pending still holds the transfer, which writes to the caller's
    // buffer and block. Both must stay alive until this point.
    state().pending.front()->completeRead(late.data(), late.size());
    EXPECT_EQ(Bytes(buffer, buffer + 3), late);
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 3u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(ReadFile(file, nullptr, 0, &count, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The event is a handle of its own and remains open after the file is closed.
    EXPECT_EQ(emu::openHandleCount(), 1u);
}

TEST_F(FileApi, OverlappedHandlesNeedAnOverlappedBlock)
{
    std::uint8_t buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileApi, AHandleWithoutOverlappedIoBlocksUntilTheDeviceIsDone)
{
    HANDLE plain = CreateFileA(provider.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    // Scheduled ahead of the read because ReadFile does not return until it is done; the clock
    // runs this event from inside the call.
    completeLater(10, {9});
    std::uint8_t byte = 0;
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(plain, &byte, 1, &count, nullptr));
    EXPECT_EQ(byte, 9);
    EXPECT_EQ(count, 1u);
}

TEST_F(FileApi, DeviceControlsReachTheDeviceAndReportItsResult)
{
    std::uint8_t in[16] = {};
    std::uint8_t out[4] = {};
    DWORD returned = 0;
    // The fake device answers at once here, so an overlapped handle needs no block for this call.
    // It returns 3 bytes into room for 4.
    EXPECT_TRUE(DeviceIoControl(file, 0x00220010, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
    state().controlResult = ERROR_GEN_FAILURE;
    EXPECT_FALSE(DeviceIoControl(file, 0x0022000C, in, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // The failing control is recorded as well: the device saw it and chose the result.
    EXPECT_EQ(state().controls, (std::vector<DWORD>{0x00220010, 0x0022000C}));
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, 0x0022000C, in, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileApi, APendingControlReportsThroughItsBlockOrMakesTheCallWaitOnTheFile)
{
    state().controlsPend = true;
    std::uint8_t in[1] = {0};
    std::uint8_t out[4] = {};
    DWORD returned = 0;
    ASSERT_FALSE(DeviceIoControl(file, 0x0022000C, in, 1, out, sizeof out, &returned, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const Bytes reply = {5, 6};
    emu::Clock::instance().scheduleAfter(30 * emu::Clock::nanosPerMilli, [this, reply] {
        state().pending.front()->completeControl(ERROR_SUCCESS, reply.data(), reply.size());
        state().pending.pop_front();
    });
    ASSERT_TRUE(GetOverlappedResult(file, &ov, &returned, TRUE));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(Bytes(out, out + 2), reply);

    // Without a block the call waits on the file: the control's own completion ends it...
    emu::Clock::instance().scheduleAfter(30 * emu::Clock::nanosPerMilli, [this] {
        state().pending.front()->completeControl(ERROR_GEN_FAILURE);
        state().pending.pop_front();
    });
    EXPECT_FALSE(DeviceIoControl(file, 0x0022000C, in, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

    // ...but so does any other request on the handle: the control's result is not there yet.
    std::uint8_t buffer[4];
    OVERLAPPED readBlock{};
    // Submitted before the control, so it is at the front of pending and is the request
    // completeLater() finishes.
    ASSERT_FALSE(ReadFile(file, buffer, 4, &returned, &readBlock));
    completeLater(10, {1});
    // After 10 ms the read signals the file and ends this wait. The control is still second in
    // line, so the call returns FALSE with its status pending.
    EXPECT_FALSE(DeviceIoControl(file, 0x0022000C, in, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
}

} // namespace
