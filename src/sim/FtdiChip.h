// The FTDI USB-serial chip of variants 3 and 5: vendor requests, the latency timer
// and the two status bytes at the start of every packet it returns.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class BootLoader;

class FtdiChip {
public:
    static constexpr std::size_t packetSize = 64;
    // Modem and line status as an idle chip reports them.
    static constexpr std::uint8_t modemStatus = 0x31;
    static constexpr std::uint8_t lineStatus = 0x60;
    // The single-port chip answers vendor requests for port index 1 only.
    static constexpr std::uint32_t portIndex = 1;

    enum Request : std::uint32_t { reset = 0, setLatencyTimer = 9, setBitMode = 11 };
    // Values of the reset request, named by whose data each buffer holds. (The old
    // names "purge RX" for 1 and "purge TX" for 2 are from the chip's side: what it
    // received from the host, and what it is to transmit to the host.)
    enum ResetValue : std::uint32_t {
        resetChip = 0,
        purgeFromHost = 1, // the buffer of bytes the host sent that have not gone out yet
        purgeToHost = 2,   // the buffer of bytes waiting for the host
    };

    explicit FtdiChip(int latencyMs) : latencyMs_(latencyMs) {}

    // A vendor request; false when the chip stalls it. Purging what waits for the host
    // drops the bytes the probe has sent and the host has not read yet.
    bool vendorRequest(std::uint32_t request, std::uint32_t value, std::uint32_t index, BootLoader& loader);

    // One raw read's worth: whole packets holding the waiting bytes, the last one
    // possibly short, within maxBytes; a status-only packet when nothing is waiting.
    std::vector<std::uint8_t> frame(BootLoader& loader, std::size_t maxBytes) const;

    int latencyMs() const { return latencyMs_; }
    std::uint8_t bitMode() const { return bitMode_; }
    std::uint8_t bitMask() const { return bitMask_; }

private:
    int latencyMs_;
    std::uint8_t bitMode_ = 0;
    std::uint8_t bitMask_ = 0;
};

} // namespace sim
