// The FTDI chip's receive framing: every USB packet it returns starts with two
// status bytes, which are not payload.
#pragma once

#include <cstdint>

inline constexpr int ftdiStatusBytes = 2;

// Copies the payload of the packets in raw[0..rawLength) (packets of packetSize
// bytes, the last one possibly shorter) to payload and returns its length. payload
// must hold rawLength bytes; packetSize must exceed ftdiStatusBytes.
int ftdiDeframe(const std::uint8_t* raw, int rawLength, int packetSize, std::uint8_t* payload);
