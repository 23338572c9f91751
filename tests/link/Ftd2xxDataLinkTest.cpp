// The transport-independent FTDI link: waiting payload, the time-out of a read
// on a chip that only sends status bytes, purge and the chip requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link/Ftd2xxDataLink.h"
#include "link/HException.h"
#include "link/LinkTestHelpers.h"
#include "platform/emulated/Clock.h"
#include "platform/win32.h"

namespace {

using linktest::Bytes;
using linktest::thrownText;

// A chip that hands out scripted raw reads; with nothing scripted it answers like
// an idle chip: status bytes only, once per millisecond of its latency timer.
class ScriptedChip : public Ftd2xxDataLink {
public:
    // One recorded vendor request, with its fields in the order of vendorRequest's parameters.
    struct Request {
        int request, value, index;
    };

    explicit ScriptedChip(int portSelector = -1) : Ftd2xxDataLink(portSelector) {}

    std::deque<Bytes> rawReads;        // an empty entry stands for a failed raw read
    // Counts idle answers as well, which lets a test prove that a read was served from waiting
    // bytes alone.
    int rawReadCalls = 0;
    std::vector<Request> requests;
    std::vector<bool> requestResults;  // per request in order; missing entries succeed

    int write(const void*, int length) override { return length; }

    int readRaw(void* buffer, int length) override
    {
        ++rawReadCalls;
        if (rawReads.empty()) {
            // This sleep moves the virtual clock on. Without it a read on an idle chip would never
            // see its time-out pass.
            Sleep(1);
            const std::uint8_t status[2] = {0x31, 0x60};
            std::memcpy(buffer, status, 2);
            return 2;
        }
        Bytes next = std::move(rawReads.front());
        rawReads.pop_front();
        if (next.empty())
            return -1;
        // A scripted entry has to fit into the length that the link under test asks for.
        EXPECT_LE(static_cast<int>(next.size()), length);
        std::memcpy(buffer, next.data(), next.size());
        return static_cast<int>(next.size());
    }

    bool vendorRequest(int request, int value, int index) override
    {
        requests.push_back({request, value, index});
        const std::size_t n = requests.size() - 1;
        // n is the index of the request just stored. With results {true, false} the first request
        // succeeds, the second fails and a third succeeds again.
        return n >= requestResults.size() || requestResults[n];
    }
};

// One packet from the chip carrying payload bytes first, first+1, ...
Bytes packet(int payloadBytes, std::uint8_t first)
{
    // The two status bytes come on top of the payload, so packet(62, 0) is a full 64-byte packet.
    Bytes raw{0x31, 0x60};
    for (int i = 0; i < payloadBytes; ++i)
        raw.push_back(static_cast<std::uint8_t>(first + i));
    return raw;
}

// The payload a reader should see for the same first value, without status bytes.
Bytes countingFrom(std::uint8_t first, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(first + i));
    return out;
}

class Ftd2xxDataLinkTest : public testing::Test {
protected:
    // Virtual time makes elapsed times exact and lets the time-out tests finish without real
    // waiting.
    void SetUp() override { emu::Clock::instance().useVirtualTime(); }
    static std::int64_t nowMs() { return emu::Clock::instance().now() / emu::Clock::nanosPerMilli; }
};

TEST_F(Ftd2xxDataLinkTest, ReadSmallerThanWaitingPayloadIsServedWithoutTransfer)
{
    ScriptedChip chip;
    chip.rawReads.push_back(packet(62, 0));
    Bytes first(10), second(20);

    ASSERT_EQ(chip.read(first.data(), 10), 10);
    ASSERT_EQ(chip.rawReadCalls, 1);
    ASSERT_EQ(chip.read(second.data(), 20), 20);

    // The first read took 10 of the 62 payload bytes and left 52. The second took 20 of those
    // without asking the chip, so 32 remain.
    EXPECT_EQ(chip.rawReadCalls, 1);
    EXPECT_EQ(first, countingFrom(0, 10));
    EXPECT_EQ(second, countingFrom(10, 20));
    EXPECT_EQ(chip.waitingPayload(), 32);
}

TEST_F(Ftd2xxDataLinkTest, ReadJoinsPayloadOfSeveralRawReadsAcrossIdlePackets)
{
    ScriptedChip chip;
    // The read needs 5 + 0 + 35 bytes. The status-only packet in the middle adds nothing and must
    // not end the read early.
    chip.rawReads = {packet(5, 0), packet(0, 0), packet(62, 5)};
    Bytes got(40);

    ASSERT_EQ(chip.read(got.data(), 40), 40);
    EXPECT_EQ(got, countingFrom(0, 40));
}

TEST_F(Ftd2xxDataLinkTest, StatusOnlyChipEndsReadWithShortCountOnceTimeOutHasPassed)
{
    // With 0 nothing arrives at all; with 7 some payload comes first and must be returned as a
    // short count, not dropped or reported as an error.
    for (const int scripted : {0, 7}) {
        SCOPED_TRACE(scripted);
        ScriptedChip chip;
        chip.setTimeout(50);
        if (scripted > 0)
            chip.rawReads.push_back(packet(scripted, 0));
        Bytes got(100);
        const std::int64_t started = nowMs();

        EXPECT_EQ(chip.read(got.data(), 100), scripted);

        EXPECT_GT(nowMs() - started, 50);
        EXPECT_LE(nowMs() - started, 52); // it stops at the first idle answer past the time-out
        EXPECT_GT(chip.rawReadCalls, 40);  // raw reads go back to back meanwhile
    }
}

TEST_F(Ftd2xxDataLinkTest, FailedRawReadReturnsMinusOneEvenAfterWaitingBytesWereDelivered)
{
    ScriptedChip chip;
    chip.rawReads = {packet(4, 0), Bytes{}};
    Bytes got(2);
    ASSERT_EQ(chip.read(got.data(), 2), 2);
    Bytes more(10);

    // Two of the four payload bytes still wait when this read starts, but the failed raw read
    // wins: the result is -1, not a short count of 2.
    EXPECT_EQ(chip.read(more.data(), 10), -1);
}

TEST_F(Ftd2xxDataLinkTest, ZeroLengthReadTouchesNothing)
{
    ScriptedChip chip;
    // A null buffer is acceptable here because a length of 0 returns before any transfer.
    EXPECT_EQ(chip.read(nullptr, 0), 0);
    EXPECT_EQ(chip.rawReadCalls, 0);
}

// The results answer the purge requests in order. A failed receive purge stops the sequence, so
// only one request is made. The payload left after a failure is 60: the 62 received less the two
// already read.
struct PurgeCase {
    const char* name;
    std::vector<bool> results;
    const char* error; // null: succeeds
    std::size_t requestsMade;
    int payloadAfter;
};

TEST_F(Ftd2xxDataLinkTest, PurgeEmptiesWaitingPayloadOnlyWhenBothChipBuffersWerePurged)
{
    const PurgeCase cases[] = {
        {"both succeed", {true, true}, nullptr, 2, 0},
        {"receive fails", {false}, "cannot purge RX", 1, 60},
        {"transmit fails", {true, false}, "cannot purge TX", 2, 60},
    };
    for (const PurgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Selector 2 stands for port index 3, the index expected in the request below.
        ScriptedChip chip(2);
        chip.rawReads.push_back(packet(62, 0));
        Bytes two(2);
        ASSERT_EQ(chip.read(two.data(), 2), 2);
        chip.requestResults = c.results;

        EXPECT_EQ(thrownText([&] { chip.purge(); }), c.error ? c.error : "<no exception>");

        ASSERT_EQ(chip.requests.size(), c.requestsMade);
        EXPECT_EQ(chip.requests[0].request, ftdiRequestPurge);
        EXPECT_EQ(chip.requests[0].value, ftdiPurgeRx); // receive before transmit
        EXPECT_EQ(chip.requests[0].index, 3);
        EXPECT_EQ(chip.waitingPayload(), c.payloadAfter);
    }
}

TEST_F(Ftd2xxDataLinkTest, ChipRequestsCarryTheirValuesAndThePortIndex)
{
    ScriptedChip chip(1);
    EXPECT_TRUE(chip.setLatencyTimer(1));
    EXPECT_TRUE(chip.setBitMode(0x1AB, 0x302)); // only the low byte of each counts
    ASSERT_EQ(chip.requests.size(), 2u);
    EXPECT_EQ(chip.requests[0].request, ftdiRequestLatencyTimer);
    EXPECT_EQ(chip.requests[0].value, 1);
    EXPECT_EQ(chip.requests[1].request, ftdiRequestBitMode);
    // The mode goes into the high byte and the mask into the low one: 0x302 is cut to 0x02 and
    // 0x1AB to 0xAB, giving 0x02AB.
    EXPECT_EQ(chip.requests[1].value, 0x02AB);
    EXPECT_EQ(chip.requests[1].index, 2);

    // Results are looked up by overall request number, so the first two entries cover the requests
    // already made and the two failures meet the next ones.
    chip.requestResults = {true, true, false, false};
    EXPECT_EQ(thrownText([&] { chip.setLatencyTimer(4); }), "Cannot set latency timer");
    EXPECT_EQ(thrownText([&] { chip.setBitMode(0, 0); }), "cannot set bit mode");
}

TEST(FtdiPortSelector, OnlySelectorsOneToThreeChooseAnotherPort)
{
    // Selectors -1, 0 and 7 all fall back to the first port. Otherwise selector n gives interface
    // n, index n + 1, OUT endpoint 2(n + 1) and IN endpoint 0x81 + 2n, so 2 gives 2, 3, 0x06 and
    // 0x85.
    const std::pair<int, FtdiPort> cases[] = {
        {-1, {0, 1, 0x02, 0x81}}, {0, {0, 1, 0x02, 0x81}}, {7, {0, 1, 0x02, 0x81}},
        {1, {1, 2, 0x04, 0x83}},  {2, {2, 3, 0x06, 0x85}}, {3, {3, 4, 0x08, 0x87}},
    };
    for (const auto& [selector, port] : cases) {
        SCOPED_TRACE(selector);
        const FtdiPort got = ftdiPortForSelector(selector);
        EXPECT_EQ(got.interfaceNumber, port.interfaceNumber);
        EXPECT_EQ(got.portIndex, port.portIndex);
        EXPECT_EQ(got.outEndpoint, port.outEndpoint);
        EXPECT_EQ(got.inEndpoint, port.inEndpoint);
    }
}

} // namespace
