// The transport-independent half of an FTDI-chip link: de-framing received
// packets, the waiting payload, purge, latency timer, bit mode and port choice.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "link/Ftd2xxDataLinkInterface.h"
#include "link/FtdiFraming.h"

// Which of the chip's ports a link talks to.
struct FtdiPort {
    int interfaceNumber;
    int portIndex; // the index of every vendor request
    int outEndpoint;
    int inEndpoint;
};

// Selectors 1 to 3 choose the chip's further ports; every other value the first.
inline constexpr std::array<FtdiPort, 4> ftdiPorts{{
    {0, 1, 0x02, 0x81},
    {1, 2, 0x04, 0x83},
    {2, 3, 0x06, 0x85},
    {3, 4, 0x08, 0x87},
}};

constexpr FtdiPort ftdiPortForSelector(int selector)
{
    return selector >= 1 && selector <= 3 ? ftdiPorts[static_cast<std::size_t>(selector)] : ftdiPorts[0];
}

class Ftd2xxDataLink : public Ftd2xxDataLinkInterface {
public:
    static constexpr int rawReadBytes = 4096;

    // Opens nothing: time-outs 1000 ms, 64-byte packets, no waiting payload.
    explicit Ftd2xxDataLink(int portSelector);
    ~Ftd2xxDataLink() override = default;

    // length bytes when complete; fewer (possibly 0) when no payload came within
    // the time-out; -1 when a raw read failed. Never throws.
    int read(void* buffer, int length) override;
    // Both chip buffers, then the waiting payload; throws when the chip refuses.
    void purge() override;
    bool setBitMode(int mask, int mode) override;
    std::string infoText() override { return info; }
    bool setLatencyTimer(int value);

    const FtdiPort& port() const { return portChoice; }
    int waitingPayload() const { return rxCount; }

protected:
    int packetSize = ftdiPacketSize;

private:
    // Payload not yet handed out, status bytes already removed.
    std::array<std::uint8_t, rawReadBytes> rxBuffer{};
    int rxCount = 0;
    int rxNext = 0; // offset of the next waiting byte in rxBuffer
    std::string info; // never set by the links of this system
    // Only portIndex is used here; the rest serves transports that address the chip directly.
    FtdiPort portChoice;

    int takeWaiting(std::uint8_t* out, int owed);
};
