// The loader commands against a scripted link: frames, replies and every failure text
// (the connect retry, which pauses, is in LoaderConnectRetryTest.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "BuildConstants.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "support/ScriptedLink.h"
#include "support/ThrownText.h"

using testsupport::Bytes;
using testsupport::ScriptedLink;

namespace {

const char* const readTimeout = "hardware error: target JTAG adapter data link read timed out";

// Commands without a range consist of this alone: the code byte and the guard, five bytes in
// total.
Bytes frame(std::uint8_t code)
{
    Bytes f{code};
    f.insert(f.end(), buildconstants::commandGuard.begin(), buildconstants::commandGuard.end());
    return f;
}

// Erase, write and verify share this 13-byte layout: code at 0, guard at 1 to 4, address at 5 and
// length at 9, both little-endian.
Bytes rangeFrame(std::uint8_t code, std::uint32_t address, std::uint32_t length)
{
    Bytes f = frame(code);
    f.resize(13);
    le::put32(f.data() + 5, address);
    le::put32(f.data() + 9, length);
    return f;
}


class LoaderProtocol : public ::testing::Test {
protected:
    ScriptedLink link;
};

} // namespace

// A matching reply tag is 0xFF minus the command code, so erase (5) expects 0xFA and write (3)
// expects 0xFC. The two-byte wrong-tag replies carry the good status 1, and the status 0 replies
// carry the right tag, so a single condition causes each text.
TEST_F(LoaderProtocol, FailureTextsComeFromTheirConditions)
{
    struct Case {
        const char* name;
        Bytes reply;
        std::function<void(HDataLink*)> call;
        const char* failure;
    };
    const std::uint8_t data[16]{};
    // The get-info case supplies all 77 bytes, since a shorter reply would end in the read timeout
    // instead of the tag failure.
    const Case cases[] = {
        {"connect wrong tag", {0xF0, 0x01}, [](HDataLink* l) { loaderConnect(l, true); },
         "connect failed, unexpected tag returned"},
        {"connect status 0", {0xFE, 0x00}, [](HDataLink* l) { loaderConnect(l, true); }, "connect failed"},
        {"disconnect wrong tag", {0xFE, 0x01}, [](HDataLink* l) { loaderDisconnect(l); },
         "disconnect failed, unexpected tag returned"},
        {"disconnect status 0", {0xFD, 0x00}, [](HDataLink* l) { loaderDisconnect(l); }, "disconnect failed"},
        {"erase wrong tag", {0xFB, 0x01}, [](HDataLink* l) { loaderEraseMemory(l, 0, 16); },
         "memory erase failed, unexpected tag returned"},
        {"erase status 0", {0xFA, 0x00}, [](HDataLink* l) { loaderEraseMemory(l, 0, 16); },
         "memory erase failed"},
        {"write wrong tag", {0xFA, 0x01}, [&](HDataLink* l) { loaderWriteMemory(l, 0, 16, data); },
         "memory write failed, unexpected tag returned"},
        {"write status 0", {0xFC, 0x00}, [&](HDataLink* l) { loaderWriteMemory(l, 0, 16, data); },
         "memory write failed"},
        {"get-info wrong tag", Bytes(77, 0xF8), [](HDataLink* l) { LoaderInfo i; loaderGetInfo(l, i); },
         "get loader info failed, unexpected tag returned"},
    };
    // A fresh link per case keeps bytes left over by one failure from answering the next command.
    for (const auto& c : cases) {
        ScriptedLink l;
        l.queue(c.reply);
        EXPECT_EQ(testsupport::thrownText([&] { c.call(&l); }), c.failure) << c.name;
    }
}

TEST_F(LoaderProtocol, ShortRepliesAndShortWritesFailTheSameWayForEveryCommand)
{
    const std::uint8_t data[16]{};
    const std::function<void(HDataLink*)> calls[] = {
        [](HDataLink* l) { loaderConnect(l, true); },
        [](HDataLink* l) { loaderDisconnect(l); },
        [](HDataLink* l) { LoaderInfo i; loaderGetInfo(l, i); },
        [](HDataLink* l) { loaderEraseMemory(l, 0, 16); },
        [&](HDataLink* l) { loaderWriteMemory(l, 0, 16, data); },
        [&](HDataLink* l) { loaderVerifyMemory(l, 0, 16, data); },
    };
    for (const auto& call : calls) {
        ScriptedLink cut;
        // 0xFE is the right tag for connect but wrong for the others, yet all must report the
        // timeout: a reply has to be complete before its tag counts.
        cut.queue({0xFE}); // one byte where more are due
        EXPECT_EQ(testsupport::thrownText([&] { call(&cut); }), readTimeout);
        ScriptedLink refusing;
        // No reply is queued, so the write text also shows that the command stopped before trying
        // to read.
        refusing.shortWrite = 0;
        EXPECT_EQ(testsupport::thrownText([&] { call(&refusing); }), "write timed out");
    }
}

TEST_F(LoaderProtocol, PurgeFailuresPassThroughUnchanged)
{
    const std::function<void(HDataLink*)> calls[] = {
        [](HDataLink* l) { loaderConnect(l, true); },
        [](HDataLink* l) { loaderDisconnect(l); },
    };
    for (const auto& call : calls) {
        ScriptedLink failing;
        // Connect purges before it writes and disconnect after it has read, so disconnect needs
        // this valid reply to reach the purge without an error of its own.
        failing.queue({0xFD, 0x01});
        failing.onPurge = [] { throw HException("cannot purge TX"); };
        EXPECT_EQ(testsupport::thrownText([&] { call(&failing); }), "cannot purge TX");
    }
}

TEST_F(LoaderProtocol, StatusFFMeansSuccessBeyondConnect)
{
    const std::uint8_t data[8]{};
    // The replies are queued in call order. 0xFF, which makes connect retry, is accepted here as
    // success, and the empty queue at the end shows that all six bytes were taken.
    link.queue({0xFD, 0xFF, 0xFA, 0xFF, 0xFC, 0xFF});
    loaderDisconnect(&link);
    loaderEraseMemory(&link, 0x2000, 8);
    loaderWriteMemory(&link, 0x2000, 8, data);
    EXPECT_TRUE(link.pending.empty());
}

TEST_F(LoaderProtocol, FramesCarryGuardAddressAndLength)
{
    const std::uint8_t data[3]{9, 8, 7};
    link.queue({0xFA, 0x01, 0xFC, 0x01});
    loaderEraseMemory(&link, 0x08008000u, 0xB5E0u);
    loaderWriteMemory(&link, 0x2000u, 3, data);
    // Erase is one write, while a memory write sends header and data separately and reads a single
    // reply after both.
    ASSERT_EQ(link.writes.size(), 3u);
    EXPECT_EQ(link.writes[0], rangeFrame(5, 0x08008000u, 0xB5E0u));
    EXPECT_EQ(link.writes[1], rangeFrame(3, 0x2000u, 3));
    EXPECT_EQ(link.writes[2], (Bytes{9, 8, 7}));
    EXPECT_EQ(link.events, (std::vector<std::string>{"write:13", "read:2", "write:13", "write:3", "read:2"}));
}

TEST_F(LoaderProtocol, DisconnectPurgesAfterReadingEvenWhenTheReplyFails)
{
    // Tag 0 is wrong for disconnect, yet the purge still has to follow the read before the failure
    // reaches the caller.
    link.queue({0x00, 0x01});
    EXPECT_EQ(testsupport::thrownText([&] { loaderDisconnect(&link); }), "disconnect failed, unexpected tag returned");
    EXPECT_EQ(link.events, (std::vector<std::string>{"write:5", "read:2", "purge"}));
    EXPECT_EQ(link.writes[0], frame(2));
}

TEST_F(LoaderProtocol, VerifyComparesOnlyTheCrcBytes)
{
    const std::uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The first two bytes are neither the verify tag 0xF8 nor status 1, and the result must still
    // be true. The checksum sits little-endian at offset 2.
    Bytes good{0x13, 0x37, 0, 0, 0, 0};
    le::put32(good.data() + 2, 0xFC891918u);
    link.queue(good);
    EXPECT_TRUE(loaderVerifyMemory(&link, 0x100, 9, data));
    EXPECT_EQ(link.writes[0], rangeFrame(7, 0x100, 9));

    Bytes bad = good;
    // Byte 5 is the highest of the checksum, so 0xFC becomes 0xFD. The mismatch comes back as
    // false, not as an exception.
    bad[5] ^= 1;
    link.queue(bad);
    EXPECT_FALSE(loaderVerifyMemory(&link, 0x100, 9, data));
}

TEST_F(LoaderProtocol, GetInfoDecodesItsFieldsAndStopsAtByte77)
{
    Bytes reply(77, 0);
    reply[0] = 0xF7;
    le::put16(&reply[1], 1);
    le::put16(&reply[3], 7);
    le::put32(&reply[5], 0x11223344u);
    le::put32(&reply[9], 1);
    le::put32(&reply[13], 0xCAFEF00Du);
    // The four image words start at offset 17, four bytes apart, so index 3 is read from offset 29
    // and holds 0x103.
    for (int i = 0; i < 4; ++i)
        le::put32(&reply[17 + 4 * static_cast<std::size_t>(i)], 0x100u + static_cast<std::uint32_t>(i));
    // The version halves sit at 33 and 37; the 0xEEEE after each would show up if a field were
    // read too wide or from the wrong offset.
    le::put16(&reply[33], 2);
    le::put16(&reply[35], 0xEEEE);
    le::put16(&reply[37], 16);
    le::put16(&reply[39], 0xEEEE);
    for (std::size_t i = 41; i < 77; ++i)
        reply[i] = static_cast<std::uint8_t>('A' + (i - 41) % 26);
    link.queue(reply);
    link.queue({0x5A, 0x5A, 0x5A, 0x5A}); // must stay unread

    LoaderInfo info;
    // The reply supplies 36 characters, bytes 41 to 76. Filling with x first proves that
    // loaderGetInfo itself zeroes the four after them.
    std::memset(info.firmwareDescription.data(), 'x', info.firmwareDescription.size());
    loaderGetInfo(&link, info);
    EXPECT_EQ(link.writes[0], frame(8));
    EXPECT_EQ(link.pending.size(), 4u);
    EXPECT_EQ(info.loaderMajor, 1);
    EXPECT_EQ(info.loaderMinor, 7);
    EXPECT_EQ(info.reservedWord, 0x11223344u);
    EXPECT_EQ(info.imageWords[3], 0x103u);
    EXPECT_EQ(info.firmwareMajor, 2);
    EXPECT_EQ(info.firmwareMinor, 16);
    EXPECT_TRUE(info.firmwarePresent());
    for (std::size_t i = 0; i < 36; ++i)
        EXPECT_EQ(info.firmwareDescription[i], reply[41 + i]);
    for (std::size_t i = 36; i < 40; ++i)
        EXPECT_EQ(info.firmwareDescription[i], 0);
}

TEST(LoaderInfo, PresentOnlyWithStatusOneAndTheMagic)
{
    LoaderInfo info;
    info.imageStatus = 1;
    info.imageMagic = 0xCAFEF00Du;
    EXPECT_TRUE(info.firmwarePresent());
    info.imageStatus = 2;
    EXPECT_FALSE(info.firmwarePresent());
    // Status goes back to 1 first, so the false below comes from the magic alone.
    info.imageStatus = 1;
    info.imageMagic = 0xCAFEF00Cu;
    EXPECT_FALSE(info.firmwarePresent());
}
