// Pauses: Sleep, topped up by a spin on the performance counter, in slices while a
// front end's hook is set.
#include "loader/Delay.h"

#include <algorithm>

#include "platform/win32.h"

namespace {

std::function<void()>& pauseHook()
{
    static std::function<void()> hook;
    return hook;
}

void pause(std::uint32_t ms)
{
    // A copy: the hook may replace itself while it runs.
    const std::function<void()> hook = pauseHook();
    if (!hook || ms == 0) {
        Sleep(ms);
        return;
    }
    for (std::uint32_t left = ms; left > 0;) {
        const std::uint32_t slice = std::min(left, pauseSliceMs);
        Sleep(slice);
        left -= slice;
        hook();
    }
}

} // namespace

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
    pause(ms);
    if (!haveCounter)
        return;
    LARGE_INTEGER current = start;
    while (current.QuadPart < target)
        QueryPerformanceCounter(&current);
}

void sleepMilliseconds(std::uint32_t ms)
{
    pause(ms);
}

void setPauseHook(std::function<void()> hook)
{
    pauseHook() = std::move(hook);
}
