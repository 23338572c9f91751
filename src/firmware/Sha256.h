// SHA-256 of an image, so that a run can name exactly the bytes it installs and a
// worker can check that it was handed those bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size);
// The digest as 64 lower-case hex digits.
std::string sha256Hex(const std::uint8_t* data, std::size_t size);
