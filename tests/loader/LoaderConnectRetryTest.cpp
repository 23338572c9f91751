// The connect command's retry on busy replies, with its pauses on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildConstants.h"
#include "loader/LoaderProtocol.h"
#include "platform/emulated/Clock.h"
#include "support/ScriptedLink.h"
#include "support/ThrownText.h"

using emu::Clock;
using testsupport::Bytes;
using testsupport::ScriptedLink;

namespace {

// The code byte followed by the guard makes the five bytes that the events show as write:5.
Bytes frame(std::uint8_t code)
{
    Bytes f{code};
    f.insert(f.end(), buildconstants::commandGuard.begin(), buildconstants::commandGuard.end());
    return f;
}

class LoaderConnectRetry : public ::testing::Test {
protected:
    // Tests compare elapsed time exactly, which needs a clock that moves only by the pauses.
    void SetUp() override { Clock::instance().useVirtualTime(); }
    ScriptedLink link;
};

} // namespace

TEST_F(LoaderConnectRetry, BusyProbeGetsTenConnectFramesAndNinePauses)
{
    // 0xFE is the connect tag and 0xFF the busy status; ten such replies use up every attempt.
    for (int i = 0; i < 10; ++i)
        link.queue({0xFE, 0xFF});
    const auto start = Clock::instance().now();
    std::vector<Clock::Nanos> purgedAt;
    link.onPurge = [&] { purgedAt.push_back(Clock::instance().now() - start); };
    EXPECT_EQ(testsupport::thrownText([&] { loaderConnect(&link, true); }), "connect failed");
    // Nine pauses of 1000 ms: after the tenth busy reply the call fails at once.
    EXPECT_EQ(Clock::instance().now() - start, 9000 * Clock::nanosPerMilli);
    // Each pause comes before the purge, so the purge drops what arrived during it.
    ASSERT_EQ(purgedAt.size(), 10u);
    // Purge 0 comes at 0 ms, purge 1 at 1000 ms and purge 9 at 9000 ms.
    for (std::size_t i = 0; i < purgedAt.size(); ++i)
        EXPECT_EQ(purgedAt[i], static_cast<Clock::Nanos>(i) * 1000 * Clock::nanosPerMilli) << "purge " << i;

    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i)
        expected.insert(expected.end(), {"purge", "write:5", "read:2"});
    EXPECT_EQ(link.events, expected);
    for (const auto& w : link.writes)
        EXPECT_EQ(w, frame(1));
}

TEST_F(LoaderConnectRetry, ConnectSucceedsAfterBusyRepliesAndWithoutReplyWhenNotExpected)
{
    // Two busy replies, then status 1, so three frames go out and all six bytes are used.
    link.queue({0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0x01});
    loaderConnect(&link, true);
    EXPECT_EQ(link.writes.size(), 3u);
    EXPECT_TRUE(link.pending.empty());

    // With no reply expected the call ends after its write; a read would add an event here.
    ScriptedLink quiet;
    loaderConnect(&quiet, false);
    EXPECT_EQ(quiet.events, (std::vector<std::string>{"purge", "write:5"}));
}

TEST_F(LoaderConnectRetry, ReplyAfterABusyOneIsCheckedLikeTheFirst)
{
    // The second reply has the wrong tag, which ends the retries although attempts remain.
    link.queue({0xFE, 0xFF, 0xF0, 0x01});
    EXPECT_EQ(testsupport::thrownText([&] { loaderConnect(&link, true); }), "connect failed, unexpected tag returned");
    EXPECT_EQ(link.writes.size(), 2u);
}
