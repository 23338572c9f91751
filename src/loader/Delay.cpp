// Pauses: Sleep, topped up by a spin on the performance counter.
#include "loader/Delay.h"

#include "platform/win32.h"

void preciseDelay(std::uint32_t ms)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER start{};
    std::int64_t target = 0;
    QueryPerformanceFrequency(&frequency);
    const bool haveCounter = frequency.QuadPart > 0;
    if (haveCounter) {
        QueryPerformanceCounter(&start);
        target = start.QuadPart + (static_cast<std::int64_t>(ms) * frequency.QuadPart) / 1000;
    }
    Sleep(ms);
    if (!haveCounter)
        return;
    LARGE_INTEGER current = start;
    while (current.QuadPart < target)
        QueryPerformanceCounter(&current);
}

void sleepMilliseconds(std::uint32_t ms)
{
    Sleep(ms);
}
