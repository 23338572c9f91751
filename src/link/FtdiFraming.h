// The FTDI chip as the host sees it, without a transport: its receive framing (every
// USB packet it returns starts with two status bytes, which are not payload) and its
// vendor requests, for the links and for whatever reads what they sent (a trace).
#pragma once

#include <cstdint>

inline constexpr int ftdiStatusBytes = 2;
// The chip's packets at full speed.
inline constexpr int ftdiPacketSize = 64;

// The chip's vendor requests and their values. The purge values name the chip's own
// buffers: its receive buffer (1) holds what the host sent and has not gone out yet,
// its transmit buffer (2) what waits for the host.
inline constexpr int ftdiRequestPurge = 0;
inline constexpr int ftdiPurgeRx = 1;
inline constexpr int ftdiPurgeTx = 2;
inline constexpr int ftdiRequestLatencyTimer = 9;
inline constexpr int ftdiRequestBitMode = 11;

// Copies the payload of the packets in raw[0..rawLength) (packets of packetSize
// bytes, the last one possibly shorter) to payload and returns its length. payload
// must hold rawLength bytes; packetSize must exceed ftdiStatusBytes.
int ftdiDeframe(const std::uint8_t* raw, int rawLength, int packetSize, std::uint8_t* payload);
