// Pauses over the platform's Sleep and performance counter.
#pragma once

#include <cstdint>
#include <functional>

// At least ms milliseconds on the performance counter, even if Sleep returns early.
void preciseDelay(std::uint32_t ms);
void sleepMilliseconds(std::uint32_t ms);

// A pause may last seconds (a busy probe, a restart). A front end with a window sets a
// hook to keep that window answering meanwhile: while one is set, pauses sleep in
// slices of pauseSliceMs and call it after each slice; its own time lengthens the
// pause. None by default, so a pause is one Sleep.
inline constexpr std::uint32_t pauseSliceMs = 100;
void setPauseHook(std::function<void()> hook);
