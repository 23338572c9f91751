// Base behaviour shared by every link.
#include <gtest/gtest.h>

#include "link/HException.h"
#include "support/ScriptedLink.h"

using testsupport::ScriptedLink;

// Checks through ScriptedLink that both time-outs start at 1000, that setTimeout changes the two
// together, and that the reserved slots and extra pipes answer false or 0. HException must keep
// its message when it is caught and copied.
TEST(HDataLink, SetTimeoutSetsBothAndBaseSlotsAnswerNeutrally)
{
    ScriptedLink link;
    EXPECT_EQ(link.timeout(), 1000);
    EXPECT_EQ(link.timeout2(), 1000);
    link.setTimeout(60000);
    EXPECT_EQ(link.timeout(), 60000);
    EXPECT_EQ(link.timeout2(), 60000);

    char buffer[4];
    EXPECT_FALSE(link.reserved6(1));
    EXPECT_FALSE(link.reserved7());
    EXPECT_FALSE(link.reserved8());
    EXPECT_FALSE(link.reserved9());
    EXPECT_EQ(link.reserved11(1, 2, 3), 0);
    EXPECT_EQ(link.readEndpoint(2, buffer, 4), 0);
    EXPECT_EQ(link.readAuxiliary(buffer, 4), 0);
}

TEST(HDataLink, SetTimeoutGoesThroughAnOverriddenSetTimeouts)
{
    // Counts calls to the virtual setTimeouts. A link that overrides only this method still sees
    // each setTimeout, exactly once.
    struct Recording : ScriptedLink {
        int calls = 0;
        void setTimeouts(int a, int b) override
        {
            ++calls;
            ScriptedLink::setTimeouts(a, b);
        }
    } link;
    link.setTimeout(5);
    EXPECT_EQ(link.calls, 1);
}

TEST(HException, CarriesItsMessageThroughCopies)
{
    try {
        throw HException("device already in use");
    } catch (const HException& caught) {
        HException copy = caught;
        EXPECT_EQ(copy.message(), "device already in use");
    }
}
