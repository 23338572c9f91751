// The pad byte rule of the pseudo zero-length-packet wrapper.
#include <gtest/gtest.h>

#include <vector>

#include "link/ConnectDataLinkWithPseudoZLP.h"
#include "link/HException.h"
#include "support/ScriptedLink.h"

using testsupport::Bytes;
using testsupport::ScriptedLink;

namespace {

// Checks when the wrapper puts its pad byte on the wire, using an inner link that logs calls as
// text such as "write:64". A write of a whole number of 64-byte packets, zero included, leaves a
// pad due; the next read sends it before reading. Wrapped builds the pair, and inner stands first
// because members are initialised in declaration order and wrapper needs it. The wrapper deletes
// inner, so the raw pointer is valid only as long as the wrapper lives.
struct Wrapped {
    ScriptedLink* inner = new ScriptedLink;
    ConnectDataLinkWithPseudoZLP wrapper{inner};
};

} // namespace

// The pair holds the write length and whether a pad is expected before the next read.
class PadRule : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(PadRule, PadByteFollowsWritesOfWholePackets)
{
    const auto [writeLength, padExpected] = GetParam();
    Wrapped w;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(writeLength), 0x11);
    // The caller gets back its own length; the pad byte is never counted in it.
    EXPECT_EQ(w.wrapper.write(data.data(), writeLength), writeLength);
    w.inner->queue({1, 2});
    std::uint8_t reply[2];
    EXPECT_EQ(w.wrapper.read(reply, 2), 2);

    std::vector<std::string> expected{"write:" + std::to_string(writeLength)};
    if (padExpected)
        expected.push_back("write:1");
    expected.push_back("read:2");
    EXPECT_EQ(w.inner->events, expected);
    if (padExpected) {
        EXPECT_EQ(w.inner->writes.back(), Bytes{0xFF});
    }
}

// 0, 64 and 128 are multiples of 64 and get a pad, while 63 and 65 sit on either side of one and
// get none.
INSTANTIATE_TEST_SUITE_P(Lengths, PadRule,
                         ::testing::Values(std::pair{0, true}, std::pair{63, false}, std::pair{64, true},
                                           std::pair{65, false}, std::pair{128, true}));

TEST(PseudoZlp, OnlyTheFirstReadAfterAWholePacketIsPadded)
{
    Wrapped w;
    std::uint8_t buffer[64]{};
    std::uint8_t reply[1];
    EXPECT_EQ(w.wrapper.read(reply, 1), 0); // fresh wrapper: no pad
    w.wrapper.write(buffer, 64);
    w.wrapper.read(reply, 1);
    w.wrapper.read(reply, 1);
    EXPECT_EQ(w.inner->events, (std::vector<std::string>{"read:1", "write:64", "write:1", "read:1", "read:1"}));
}

TEST(PseudoZlp, RawPathPadsWithWriteRaw)
{
    Wrapped w;
    std::uint8_t buffer[64]{};
    std::uint8_t reply[1];
    w.wrapper.writeRaw(buffer, 64);
    w.wrapper.readRaw(reply, 1);
    // The pad takes the raw path as well: it appears as writeRaw:1, not as write:1.
    EXPECT_EQ(w.inner->events,
              (std::vector<std::string>{"writeRaw:64", "writeRaw:1", "readRaw:1", "read:1"}));
}

TEST(PseudoZlp, StartsWithTimeOutsOf1000WhateverTheInnerLinkHas)
{
    auto* inner = new ScriptedLink;
    inner->setTimeouts(10000, 20000);
    ConnectDataLinkWithPseudoZLP wrapper(inner);
    EXPECT_EQ(wrapper.timeout(), 1000);
    EXPECT_EQ(wrapper.timeout2(), 1000);
    // Building the wrapper neither copies the inner link's time-outs nor overwrites them.
    EXPECT_EQ(inner->timeout(), 10000);
    EXPECT_EQ(inner->timeout2(), 20000);
}

TEST(PseudoZlp, TimeoutsPurgeAndExtraPipesStayWithTheWrapper)
{
    Wrapped w;
    w.inner->setTimeout(10000);
    w.wrapper.setTimeout(60000);
    EXPECT_EQ(w.wrapper.timeout(), 60000);
    EXPECT_EQ(w.inner->timeout(), 10000);
    EXPECT_EQ(w.inner->timeout2(), 10000);

    std::uint8_t buffer[4];
    w.wrapper.purge();
    EXPECT_EQ(w.wrapper.readAuxiliary(buffer, 4), 0);
    EXPECT_EQ(w.wrapper.readEndpoint(2, buffer, 4), 0);
    w.wrapper.reset();
    // Only reset reaches the inner link; purge and both extra reads are answered by the wrapper
    // itself.
    EXPECT_EQ(w.inner->events, std::vector<std::string>{"reset"});
}

TEST(PseudoZlp, AFailedPadWriteSkipsTheReadAndKeepsThePadDue)
{
    struct Failing : ScriptedLink {
        int failures = 1;
        int write(const void* b, int n) override
        {
            // The length test comes first, so the 64-byte write passes without using up the single
            // failure. The throw happens before the base class logs anything, which is why the
            // failed pad is absent from events.
            if (n == 1 && failures-- > 0)
                throw HException("write operation timed out");
            return ScriptedLink::write(b, n);
        }
    };
    auto* inner = new Failing;
    ConnectDataLinkWithPseudoZLP wrapper(inner);
    std::uint8_t buffer[64]{};
    wrapper.write(buffer, 64);
    EXPECT_THROW(wrapper.read(buffer, 1), HException);
    EXPECT_EQ(inner->events, std::vector<std::string>{"write:64"});
    wrapper.read(buffer, 1); // the pad is still owed
    EXPECT_EQ(inner->events, (std::vector<std::string>{"write:64", "write:1", "read:1"}));
}

TEST(PseudoZlp, DeletesItsInnerLink)
{
    int destroyed = 0;
    auto* inner = new ScriptedLink;
    // The counter lives outside the link so that it can still be read after the link is gone.
    inner->destroyed = &destroyed;
    delete new ConnectDataLinkWithPseudoZLP(inner);
    EXPECT_EQ(destroyed, 1);
    delete new ConnectDataLinkWithPseudoZLP(nullptr);
}
