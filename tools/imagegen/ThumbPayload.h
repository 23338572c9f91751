// Synthesised Cortex-M firmware in Thumb code: a vector table at a fixed offset, start-up, routines, data.
#pragma once

#include <cstdint>
#include <vector>

#include "PayloadData.h"

namespace imagegen {

struct ThumbLayout {
    std::uint32_t vectorTableAddress; // zero bytes from the payload's start up to here
    std::uint32_t startAddress;       // the reset handler, bit 0 set
    std::uint32_t interruptCount;     // device interrupts after the 16 system vectors
};

// Exactly request.payloadSize bytes: zeros, the vector table (initial SP, reset =
// layout.startAddress, ...), handlers, the reset handler at startAddress & ~1, routines, data.
std::vector<std::uint8_t> synthesizeThumbPayload(const PayloadRequest& request, const ThumbLayout& layout);

} // namespace imagegen
