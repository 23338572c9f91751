// Synthesised 32-bit ARM firmware: exception vectors first, start-up code, routines, data.
#pragma once

#include <cstdint>
#include <vector>

#include "PayloadData.h"

namespace imagegen {

// Exactly request.payloadSize bytes (a multiple of 4) of ARM code starting with the
// exception vector table: eight LDR PC, [PC, #0x18] and the eight handler addresses.
std::vector<std::uint8_t> synthesizeArmPayload(const PayloadRequest& request);

} // namespace imagegen
