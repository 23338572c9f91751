// Sleep, tick count and performance counter, read off the emulation's clock.
#include "platform/emulated/Clock.h"
#include "platform/win32.h"

using emu::Clock;

void WINAPI Sleep(DWORD milliseconds)
{
    Clock::instance().sleepFor(static_cast<Clock::Nanos>(milliseconds) * Clock::nanosPerMilli);
}

DWORD WINAPI GetTickCount()
{
    // Wraps every 49.7 days, as the real one does.
    return static_cast<DWORD>(static_cast<std::uint64_t>(Clock::instance().now() / Clock::nanosPerMilli));
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    frequency->QuadPart = Clock::counterFrequency;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count)
{
    count->QuadPart = Clock::instance().now() / (1'000'000'000 / Clock::counterFrequency);
    return TRUE;
}
