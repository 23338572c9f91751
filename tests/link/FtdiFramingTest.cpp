// Removal of the FTDI chip's two status bytes per received packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/FtdiFraming.h"

namespace {

// Raw chip output: status bytes 0xE0, 0xE1 at the start of every packet, payload
// bytes counting up from 0 so a misplaced or doubled byte shows.
std::vector<std::uint8_t> rawPackets(int rawLength, int packetSize)
{
    std::vector<std::uint8_t> raw;
    std::uint8_t next = 0;
    for (int i = 0; i < rawLength; ++i) {
        const int inPacket = i % packetSize;
        raw.push_back(inPacket < ftdiStatusBytes ? static_cast<std::uint8_t>(0xE0 + inPacket) : next++);
    }
    return raw;
}

struct DeframeCase {
    int rawLength;
    int payloadLength;
};

class FtdiDeframe : public testing::TestWithParam<DeframeCase> {};

TEST_P(FtdiDeframe, KeepsEveryPayloadByteInOrderAndDropsStatusBytes)
{
    const auto [rawLength, payloadLength] = GetParam();
    const std::vector<std::uint8_t> raw = rawPackets(rawLength, 64);
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(rawLength) + 1, 0xAA);

    ASSERT_EQ(ftdiDeframe(raw.data(), rawLength, 64, payload.data()), payloadLength);
    for (int i = 0; i < payloadLength; ++i)
        EXPECT_EQ(payload[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i)) << "at " << i;
    EXPECT_EQ(payload[static_cast<std::size_t>(payloadLength)], 0xAA) << "wrote past the payload";
}

INSTANTIATE_TEST_SUITE_P(RawReads, FtdiDeframe,
                         testing::Values(DeframeCase{130, 124}, // two full packets and a status-only one
                                         DeframeCase{100, 96},  // 62 + 34
                                         DeframeCase{2, 0},     // an idle chip's answer
                                         DeframeCase{0, 0},
                                         DeframeCase{1, 0},     // a packet cut inside its status
                                         DeframeCase{64, 62},
                                         DeframeCase{65, 62},
                                         DeframeCase{67, 63},
                                         DeframeCase{4096, 4096 - 2 * 64}));

} // namespace
