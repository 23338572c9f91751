// Emulated handles and events: the table, counting, and waits on the virtual clock.
#include <gtest/gtest.h>

#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"

namespace {

// Puts the process-wide clock and handle table into a known state on both sides of a test, so that
// handle counts start at 0 and no scheduled event reaches a later test.
struct Handles : ::testing::Test {
    Handles()
    {
        clock.useVirtualTime();
        clock.clearEvents();
        emu::closeAllHandles();
    }
    ~Handles() override
    {
        emu::closeAllHandles();
        clock.clearEvents();
        // Withdraws any failure request a test left unused, which would otherwise hit event
        // creation in another test.
        emu::failEventCreation(0, 0);
    }
    emu::Clock& clock = emu::Clock::instance();
    std::int64_t nowMs() const { return clock.now() / emu::Clock::nanosPerMilli; }
};

TEST_F(Handles, AreSmallDistinctValuesCountedUntilClosed)
{
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE h : {a, b}) {
        EXPECT_NE(h, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(emu::openHandleCount(), 2u);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(emu::openHandleCount(), 1u);

    // One handle that was valid and is now closed, and two values that never name an open one. The
    // last error is reset each time, so the code checked comes from this call.
    for (HANDLE bad : {a, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED) << "a closed handle is not an event any more";
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

TEST_F(Handles, EventCreationFailsOnRequest)
{
    // With these arguments the first creation succeeds, the second fails and the third succeeds
    // again. The failed one takes no place in the table, so two handles are open at the end.
    emu::failEventCreation(1, 1);
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    HANDLE third = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(third, nullptr) << "only the requested number fail";
    EXPECT_EQ(emu::openHandleCount(), 2u);
}

TEST_F(Handles, AutoResetEventsAreConsumedByAWaitManualOnesAreNot)
{
    struct Case {
        BOOL manual;
        DWORD secondWait;
    };
    // Both events start out set, so the first wait succeeds either way. The second tells them
    // apart: the auto-reset event was used up, the manual one stays set until ResetEvent.
    for (const Case c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
        HANDLE event = CreateEventA(nullptr, c.manual, TRUE, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        CloseHandle(event);
    }
}

TEST_F(Handles, WaitsRunVirtualTimeToTheEventOrTheTimeOut)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::int64_t start = nowMs();
    EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_TIMEOUT);
    EXPECT_EQ(nowMs() - start, 60000);

    // Due at 60000 + 250 = 60250 ms from the start. Had the wait run to its limit, the time would
    // be 61000.
    clock.scheduleAfter(250 * emu::Clock::nanosPerMilli, [event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(nowMs() - start, 60250) << "the wait ends when the event is set";

    // The previous wait consumed the signal and no clock event is left.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_FAILED) << "nothing could ever set it: reported, not hung";
    CloseHandle(event);
}

TEST_F(Handles, SleepTickCountAndCounterFollowTheClock)
{
    const DWORD ticks = GetTickCount();
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    Sleep(1500);
    QueryPerformanceCounter(&after);
    EXPECT_EQ(GetTickCount() - ticks, 1500u);
    // 1500 ms is three halves of a second: at a frequency of 10,000,000 the counter would advance
    // by 15,000,000.
    EXPECT_EQ(after.QuadPart - before.QuadPart, frequency.QuadPart * 3 / 2);
}

} // namespace
