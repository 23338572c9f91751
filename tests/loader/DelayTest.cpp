// Pauses measured on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loader/Delay.h"
#include "platform/emulated/Clock.h"

using emu::Clock;

TEST(Delay, PausesLastExactlyTheirLengthOnTheVirtualClock)
{
    Clock& clock = Clock::instance();
    clock.useVirtualTime();
    const auto start = clock.now();
    preciseDelay(0);
    EXPECT_EQ(clock.now(), start);
    preciseDelay(1000);
    EXPECT_EQ(clock.now() - start, 1000 * Clock::nanosPerMilli);
    sleepMilliseconds(250);
    // Still measured from the first start, so both pauses add up: 1000 + 250 = 1250 ms.
    EXPECT_EQ(clock.now() - start, 1250 * Clock::nanosPerMilli);
}

TEST(Delay, DeviceEventsDueDuringAPauseRunInOrder)
{
    Clock& clock = Clock::instance();
    clock.useVirtualTime();
    clock.clearEvents();
    std::vector<int> fired;
    const auto start = clock.now();
    // Scheduled out of order on purpose: the result 1, 2 must follow the due times, not the order
    // of these calls.
    clock.scheduleAfter(300 * Clock::nanosPerMilli, [&] { fired.push_back(2); });
    clock.scheduleAfter(100 * Clock::nanosPerMilli, [&] { fired.push_back(1); });
    clock.scheduleAfter(2000 * Clock::nanosPerMilli, [&] { fired.push_back(3); });
    sleepMilliseconds(500);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.now() - start, 500 * Clock::nanosPerMilli);
    // The event due at 2000 ms is still pending and refers to the local vector, so it must be
    // dropped before the test returns.
    clock.clearEvents();
}

TEST(Delay, AFrontEndsHookRunsEverySliceOfAPauseAndThePauseKeepsItsLength)
{
    Clock& clock = Clock::instance();
    clock.useVirtualTime();
    std::vector<std::int64_t> calls;
    auto start = clock.now();
    // The hook holds start by reference, so resetting start below makes the second set of times
    // relative again.
    setPauseHook([&] { calls.push_back((clock.now() - start) / Clock::nanosPerMilli); });
    preciseDelay(1000);
    EXPECT_EQ(calls, (std::vector<std::int64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    calls.clear();
    start = clock.now();
    sleepMilliseconds(250);
    // 250 ms splits into 100 + 100 + 50, and the hook runs at the end of the short slice too.
    EXPECT_EQ(calls, (std::vector<std::int64_t>{100, 200, 250}));
    EXPECT_EQ(clock.now() - start, 250 * Clock::nanosPerMilli);

    // An empty function removes the hook, which refers to locals of this test.
    setPauseHook({});
    calls.clear();
    sleepMilliseconds(500);
    EXPECT_TRUE(calls.empty());
}
