// The data block of a synthesised payload: the texts and tables a probe firmware carries.
#include "PayloadData.h"

#include "CodeBuffer.h"
#include "Rng.h"

namespace imagegen {

namespace {

// Messages and command names a debug probe's firmware would hold.
const char* const firmwareTexts[] = {
    "JTAG", "SWD", "TAP reset", "IDCODE", "BYPASS", "IR length", "scan chain: %d devices",
    "target voltage %d.%03d V", "target voltage too low", "target not connected",
    "target reset asserted", "target reset released", "SWD line reset", "SWD ACK WAIT", "SWD ACK FAULT",
    "SWD parity error", "DP IDR 0x%08X", "AP IDR 0x%08X", "halt timeout", "resume failed",
    "watchpoint set", "breakpoint set", "breakpoint cleared", "flash loader started", "flash erase",
    "flash program", "flash verify failed at 0x%08X", "RAM test failed", "clock %u kHz",
    "adaptive clocking on", "adaptive clocking off", "unknown command 0x%02X", "USB suspend", "USB resume",
    "USB bus reset", "endpoint stall", "command buffer overflow", "watchdog reset", "brown-out reset",
    "power-on reset", "trace buffer full", "emulator busy", "selected core %d", "core halted",
    "core running", "memory access error at 0x%08X", "invalid register %d", "serial number",
    "hardware revision %d", "feature: flash breakpoints", "feature: trace", "self test passed",
};

// Draws from rng only for images under 32 KiB, because the size test short-circuits the chance
// call. The draws that makePayloadData makes afterwards therefore start at a different point in
// the sequence for small and large images.
void addStrings(CodeBuffer& out, const PayloadRequest& request, Rng& rng)
{
    out.putText(request.productName + " firmware V" + request.versionLabel);
    out.putText(request.buildText);
    out.putText("Copyright Quorvane. All rights reserved.");
    for (const char* text : firmwareTexts) {
        // Smaller images carry a subset of the messages.
        if (request.payloadSize < 32 * 1024 && rng.chance(50))
            continue;
        out.putText(text);
    }
    out.alignTo(4);
}

// The CRC-32 table (polynomial 0x04C11DB7, MSB first) the firmware uses on flash blocks;
// small images keep a 16-entry nibble table instead.
void addCrcTable(CodeBuffer& out, const PayloadRequest& request)
{
    const std::uint32_t entries = request.payloadSize >= 24 * 1024 ? 256 : 16;
    const unsigned shift = entries == 256 ? 24 : 28;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The entry's index sits in the top bits and is shifted out one bit at a time, 8 rounds
        // for the byte table and 4 for the nibble table. Entry 1 starts as 0x01000000 or
        // 0x10000000 and ends as 0x04C11DB7 in both.
        std::uint32_t value = i << shift;
        for (unsigned bit = 0; bit < 32 - shift; ++bit)
            value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
        out.put32(value);
    }
}

// The length byte counts itself, the type byte and two bytes per character: a 15-character name
// gives 32. It has room for names of up to 126 characters.
void addUsbProductString(CodeBuffer& out, const PayloadRequest& request)
{
    out.put8(static_cast<std::uint8_t>(2 + 2 * request.productName.size()));
    out.put8(3); // string descriptor
    for (char c : request.productName)
        out.put16(static_cast<std::uint8_t>(c));
    out.alignTo(4);
}

} // namespace

PayloadData makePayloadData(const PayloadRequest& request)
{
    // The suffix gives the data its own random sequence, apart from the one the code generator
    // seeds with the bare key.
    Rng rng(request.key + "/data");
    CodeBuffer out(0);
    addStrings(out, request, rng);
    addCrcTable(out, request);
    addUsbProductString(out, request);

    PayloadData data;
    // The initial values come last, so they run from this 4-byte boundary to the end of the block,
    // 96 to 256 bytes in all.
    data.initialisedDataOffset = out.size();
    const std::uint32_t words = rng.between(24, 64);
    for (std::uint32_t i = 0; i < words; ++i) {
        switch (rng.below(4)) {
        case 0: out.put32(0); break;
        case 1: out.put32(rng.between(1, 1000)); break;
        // A word-aligned pointer into the first quarter of RAM; ramSize must be at least 16 to
        // keep the bound nonzero.
        case 2: out.put32(request.ramBase + 4 * rng.below(request.ramSize / 16)); break;
        default: out.put32(1u << rng.below(32)); break;
        }
    }
    data.initialisedDataSize = out.size() - data.initialisedDataOffset;
    data.zeroedDataSize = 4 * rng.between(64, 512);
    data.bytes = out.bytes();
    return data;
}

} // namespace imagegen
