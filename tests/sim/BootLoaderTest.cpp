// The boot loader's commands end to end at the file level: frames written to PIPE01,
// replies read from PIPE00.
#include <gtest/gtest.h>

#include "firmware/FirmwareCatalogue.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "sim/PipeClient.h"
#include "support/SimBench.h"

namespace {

using simtest::Bytes;
using simtest::PipeClient;
using simtest::rangeFrame;
using simtest::shortFrame;

// Each reply opens with 0xFF minus the command's code, which is where the literals in these tests
// come from: connect 1 answers 0xFE, erase 5 answers 0xFA, getInfo 8 answers 0xF7.
constexpr std::uint8_t connect = 1, disconnect = 2, write = 3, erase = 5, verify = 7, getInfo = 8;

// Members are initialised in the order they are declared, and each one needs those above it: the
// bench plugs the probe, the probe names the path the pipes open, and its variant gives the load
// address. Reordering them would read a reference before it is bound.
struct LoaderBench : ::testing::Test {
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD"});
    PipeClient pipes{probe.devicePath()};
    std::uint32_t base = probe.variant().loadAddress;

    Bytes image() const
    {
        const auto* row = probe.variant().row;
        return Bytes(row->image, row->image + row->imageSize);
    }
};

TEST_F(LoaderBench, InstallsAnImageAndReportsIt)
{
    ASSERT_TRUE(pipes.opened());
    // Byte 9 is the low byte of the little-endian image status, which is read in full as a 32-bit
    // word once the image is installed.
    EXPECT_EQ(pipes.command(shortFrame(getInfo), 77)[9], 0) << "erased flash holds no image";
    EXPECT_EQ(pipes.command(shortFrame(connect), 2), (Bytes{0xFE, 0x01}));

    const Bytes data = image();
    const auto size = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(pipes.command(rangeFrame(erase, base, size), 2), (Bytes{0xFA, 0x01}));
    // The data may arrive in any pieces: the loader reads a stream.
    ASSERT_TRUE(pipes.send(rangeFrame(write, base, size)));
    // The pieces add up to 74096 bytes and the rest follows in one last send, so the image must be
    // longer than that or the iterators would run past its end.
    const std::size_t pieces[] = {1, 4095, 70000};
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        ASSERT_TRUE(pipes.send(Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece))));
        at += piece;
    }
    ASSERT_TRUE(pipes.send(Bytes(data.begin() + static_cast<long>(at), data.end())));
    // One reply answers the whole write, however many sends carried it, so it is awaited only
    // after the last piece.
    EXPECT_EQ(pipes.receive(2), (Bytes{0xFC, 0x01}));

    const Bytes verifyReply = pipes.command(rangeFrame(verify, base, size), 6);
    ASSERT_EQ(verifyReply.size(), 6u);
    // The verify reply is a tag, a status and then the CRC as four little-endian bytes from offset
    // 2, hence the six bytes asked for.
    EXPECT_EQ(le::get32(verifyReply.data() + 2), loaderCrc32(data.data(), size));
    EXPECT_EQ(probe.flash(base, size), data);

    const Bytes info = pipes.command(shortFrame(getInfo), 77);
    ASSERT_EQ(info.size(), 77u);
    EXPECT_EQ(info[0], 0xF7);
    // The info reply holds the status at 9, the magic at 13, the version's major part at 33 and
    // its minor part at 37. From 41 on come 36 bytes copied from the image at 0x18, which end
    // exactly at the reply's 77 bytes.
    EXPECT_EQ(le::get32(info.data() + 9), 1u);
    EXPECT_EQ(le::get32(info.data() + 13), 0xCAFEF00Du);
    EXPECT_EQ(le::get16(info.data() + 33), le::get16(data.data() + 0x14));
    EXPECT_EQ(le::get16(info.data() + 37), le::get16(data.data() + 0x16));
    EXPECT_EQ(Bytes(info.begin() + 41, info.end()), Bytes(data.begin() + 0x18, data.begin() + 0x18 + 36));
    EXPECT_EQ(pipes.command(shortFrame(disconnect), 2), (Bytes{0xFD, 0x01}));
}

TEST_F(LoaderBench, RefusesRangesOutsideTheFlashAndCommandsOutsideASession)
{
    struct Case {
        const char* what;
        bool connected;
        std::uint8_t code;
        std::uint32_t address, length;
    };
    const std::uint32_t end = base + probe.flashMemory().size();
    // The ranges that run past the end start inside the flash, so checking the start address alone
    // would let them through. The wrapping verify ends at base - 1 in 32-bit arithmetic, so a
    // check on that sum alone would accept it too.
    const Case cases[] = {
        {"erase below the flash", true, erase, base - 0x1000, 0x1000},
        {"erase past the end", true, erase, end - 0x1000, 0x2000},
        {"write past the end", true, write, end - 4, 8},
        {"verify with a wrapping length", true, verify, base, 0xFFFFFFFFu},
        {"erase without connect", false, erase, base, 0x1000},
        {"write without connect", false, write, base, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case sets up its own session state, because a session opened by an earlier case
        // would otherwise still be open. Taking the two-byte reply here leaves only the case's own
        // answer to be received below.
        pipes.command(shortFrame(c.connected ? connect : disconnect), 2);
        ASSERT_TRUE(pipes.send(rangeFrame(c.code, c.address, c.length)));
        // The data goes out right behind the frame, before any answer is read, so a refused write
        // also has its bytes in the stream.
        if (c.code == write) {
            ASSERT_TRUE(pipes.send(Bytes(c.length, 0)));
        }
        const Bytes reply = pipes.receive(c.code == verify ? 6 : 2);
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply[0], 0xFF - c.code);
        EXPECT_EQ(reply[1], 0) << "status";
    }
    // The write without connect aimed four zero bytes at base, so they would show here had they
    // been programmed.
    EXPECT_EQ(probe.flash(base, 16), Bytes(16, 0xFF));
}

TEST_F(LoaderBench, IgnoresFramesWithoutTheGuardAndResynchronises)
{
    Bytes bad = shortFrame(connect);
    bad[2] ^= 0xFF;
    Bytes stream = {0x00, 0x42};
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes good = shortFrame(connect);
    stream.insert(stream.end(), good.begin(), good.end());
    // Four bytes are asked for although two are expected, so that a second reply, to the damaged
    // frame, would show up in the result.
    EXPECT_EQ(pipes.command(stream, 4, 100), (Bytes{0xFE, 0x01})) << "one reply, to the good frame only";
    EXPECT_EQ(probe.commandLog().size(), 1u);
    EXPECT_EQ(probe.loader().ignoredBytes(), 2u + bad.size());
}

TEST_F(LoaderBench, ProgrammingOnlyClearsBitsSoUnerasedFlashFailsVerify)
{
    pipes.command(shortFrame(connect), 2);
    // Programming ANDs the new bytes into the old: 0xFF & 0x0F & 0xF0 leaves 0x00, and 0xFF & 0xF0
    // & 0xFF leaves 0xF0. Both writes still report status 1, so only the CRC from verify tells the
    // host that the second one did not take.
    const Bytes first = {0x0F, 0xF0};
    const Bytes second = {0xF0, 0xFF};
    for (const Bytes& data : {first, second}) {
        pipes.send(rangeFrame(write, base, 2));
        pipes.send(data);
        EXPECT_EQ(pipes.receive(2), (Bytes{0xFC, 0x01}));
    }
    EXPECT_EQ(probe.flash(base, 2), (Bytes{0x00, 0xF0}));
    const Bytes reply = pipes.command(rangeFrame(verify, base, 2), 6);
    EXPECT_NE(le::get32(reply.data() + 2), loaderCrc32(second.data(), 2));
}

TEST(BootLoaderFirmware, GetInfoReflectsTheInstalledImage)
{
    struct Case {
        sim::Firmware firmware;
        std::uint32_t status;
        std::uint32_t magic;
        bool older; // installed version below the built-in one
    };
    // The corrupt image keeps its magic and version but has status 0, so the magic alone does not
    // decide whether the probe starts its application. With no firmware the magic is just erased
    // flash.
    const Case cases[] = {
        {sim::Firmware::none, 0, 0xFFFFFFFFu, false},
        {sim::Firmware::builtIn, 1, 0xCAFEF00Du, false},
        {sim::Firmware::older, 1, 0xCAFEF00Du, true},
        {sim::Firmware::corrupt, 0, 0xCAFEF00Du, false},
    };
    for (const CatalogueVariant& variant : catalogueVariants()) {
        const std::uint16_t productId = variant.productId;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "product " << productId << " firmware " << static_cast<int>(c.firmware));
            testsupport::SimBench bench;
            sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = productId, .serial = "05000000", .firmware = c.firmware});
            const LoaderInfo info = probe.loaderInfo();
            EXPECT_EQ(info.imageStatus, c.status);
            EXPECT_EQ(info.imageMagic, c.magic);
            EXPECT_EQ(probe.mode(), c.status == 1 ? sim::BootLoader::Mode::application : sim::BootLoader::Mode::loader);
            if (c.firmware != sim::Firmware::none) {
                const std::uint8_t* header = probe.variant().row->image;
                // Folding the version into one number makes it comparable as long as the minor
                // part stays below 1000: 2.5 becomes 2005 and ranks above 1.999, which is 1999.
                const int installed = info.firmwareMajor * 1000 + info.firmwareMinor;
                const int builtIn = le::get16(header + 0x14) * 1000 + le::get16(header + 0x16);
                if (c.older) {
                    EXPECT_LT(installed, builtIn);
                } else {
                    EXPECT_EQ(installed, builtIn);
                }
            }
        }
    }
}

} // namespace
