// The clock's event handler: steady-time waits hand the time they would sleep to a
// provider's own event handling, which completes requests from there.
#include <gtest/gtest.h>

#include <vector>

#include "platform/FakeDevice.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"

namespace {

TEST(ClockEventHandler, SteadyWaitsRunTheProvidersEventHandlingUntilTheRequestIsDone)
{
    auto& clock = emu::Clock::instance();
    clock.useSteadyTime();
    clock.clearEvents();
    emu::closeAllHandles();
    platformtest::FakeProvider provider;
    emu::DeviceProvider* previous = emu::setDeviceProvider(&provider);
    HANDLE file = CreateFileA(provider.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    // A provider whose device answers the first time it is given time to wait: the
    // calls before only ask it for what is ready now.
    std::vector<emu::Clock::Nanos> deadlines;
    emu::Clock::Nanos answeredIn = 0;
    clock.setEventHandler([&](emu::Clock::Nanos deadline) {
        deadlines.push_back(deadline);
        if (deadline > clock.now() && !provider.device->pending.empty()) {
            answeredIn = deadline;
            const std::uint8_t reply[] = {0x42};
            provider.device->pending.front()->completeRead(reply, 1);
            provider.device->pending.pop_front();
        }
    });
    std::uint8_t byte = 0;
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(file, &byte, 1, &count, &ov));
    const emu::Clock::Nanos started = clock.now();
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(file, &ov, &count, FALSE));
    EXPECT_EQ(byte, 0x42);
    ASSERT_FALSE(deadlines.empty());
    EXPECT_LE(deadlines.front(), started) << "ReadFile only looked at what was ready";
    EXPECT_GE(answeredIn, started + 59'000 * emu::Clock::nanosPerMilli)
        << "the handler is given the wait's own deadline, not a polling interval";

    clock.setEventHandler(nullptr);
    emu::closeAllHandles();
    emu::setDeviceProvider(previous);
    clock.useVirtualTime();
}

} // namespace
