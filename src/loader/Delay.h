// Pauses over the platform's Sleep and performance counter.
#pragma once

#include <cstdint>

// At least ms milliseconds on the performance counter, even if Sleep returns early.
void preciseDelay(std::uint32_t ms);
void sleepMilliseconds(std::uint32_t ms);
