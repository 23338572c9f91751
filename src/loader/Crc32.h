// CRC-32/BZIP2 as the probe's loader computes it.
#pragma once

#include <cstdint>

// Polynomial 0x04C11DB7, MSB first, init and final XOR 0xFFFFFFFF. No bytes give 0.
std::uint32_t loaderCrc32(const void* data, std::uint32_t length);
