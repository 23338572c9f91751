// The simulated variants: the catalogue's, each with its row, the transport the link
// selection gives it and the flash the fit check assumes, unless a probe states its own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "sim/PipeClient.h"
#include "sim/Variant.h"
#include "support/SimBench.h"

namespace {

using simtest::Bytes;
using simtest::PipeClient;
using simtest::rangeFrame;
using simtest::shortFrame;

// Checks that a simulated variant agrees with the firmware catalogue and the link selection, and
// that the loader enforces the flash size a probe really has. The first tests compare
// sim::Variant, parseVariant and defaultFlashSize with values worked out from the catalogue rows.
// The last one plugs probes with a stated flash size and sends erase frames at its edge, where
// only the second reply byte tells acceptance from refusal.
constexpr std::uint8_t connect = 1, erase = 5, getInfo = 8;
const Bytes erased = {0xFA, 0x01}, eraseRefused = {0xFA, 0x00};

// A variant whose replies come without the FTDI chip's framing.
const CatalogueVariant& kernelDriverVariant()
{
    // Returns a reference to the catalogue's own entry, the first that fits; with none the tests
    // can't go on, hence the throw.
    for (const CatalogueVariant& carried : catalogueVariants())
        if (dataLinkTransport(carried.productId) == DataLinkTransport::kernelDriverPipes)
            return carried;
    throw std::logic_error("the catalogue has no kernel-driver variant");
}

TEST(SimVariant, EachCatalogueVariantHasItsRowTransportAndTheFlashTheFitCheckAssumes)
{
    ASSERT_FALSE(catalogueVariants().empty());
    for (const CatalogueVariant& carried : catalogueVariants()) {
        SCOPED_TRACE(carried.productId);
        const sim::Variant variant = sim::Variant::forProductId(carried.productId, sim::Timing{}.sectorSize);
        EXPECT_EQ(variant.row, carried.row);
        EXPECT_STREQ(variant.name.c_str(), carried.row->name);
        EXPECT_EQ(variant.loadAddress, carried.row->loadAddress);
        EXPECT_EQ(variant.flashSize, firmwareFlashSize(*carried.row));
        EXPECT_EQ(variant.ftdiChip, dataLinkTransport(carried.productId) == DataLinkTransport::ftdiChip);

        // The bench names it by its catalogue name; a name two variants share means the first.
        std::uint16_t named = 0;
        ASSERT_TRUE(sim::parseVariant(carried.row->name, named));
        // With a shared name the lookup gives the first holder, so the number found may be lower
        // than this variant's but not higher; the names must still match.
        EXPECT_LE(named, carried.productId);
        // Only the row is looked at here, so the sector size of 1 has no bearing on the result.
        EXPECT_STREQ(sim::Variant::forProductId(named, 1).row->name, carried.row->name);
    }
    std::uint16_t flint = 0;
    // The catalogue name is matched without regard to case.
    ASSERT_TRUE(sim::parseVariant("quorvane flint", flint));
    EXPECT_EQ(flint, 4);

    // 0x63 is not in the catalogue: the variant has no row, so code using it must allow for a null
    // one, and its flash falls back to 0x10000 bytes, 16 sectors of 4096.
    const sim::Variant unknown = sim::Variant::forProductId(0x63, 4096);
    EXPECT_EQ(unknown.row, nullptr);
    EXPECT_EQ(unknown.name, "Unknown variant");
    EXPECT_EQ(unknown.flashSize, 0x10000u);
}

TEST(SimVariant, TheDefaultFlashIsRoundedUpToSectorsLargerThanItsBlocks)
{
    const FirmwareImageEntry& row = *catalogueVariants().front().row;
    // Three blocks to a sector, so a flash of whole blocks need not be whole sectors: four blocks,
    // for example, must become six.
    const std::uint32_t sector = 3 * firmwareFlashBlockSize;
    const std::uint32_t flash = sim::defaultFlashSize(&row, sector);
    EXPECT_EQ(flash % sector, 0u);
    EXPECT_GE(flash, firmwareFlashSize(row));
    // Less than one sector added means it is the smallest multiple that holds the flash, not just
    // some larger one.
    EXPECT_LT(flash - firmwareFlashSize(row), sector);
    EXPECT_EQ(sim::defaultFlashSize(&row, 1024), firmwareFlashSize(row));
}

// A probe whose flash differs from its variant's: the loader holds it to its own flash,
// not to the catalogue's figure, and a built-in image that does not fit is cut short.
TEST(SimVariant, AStatedFlashSizeIsTheFlashTheLoaderWorksIn)
{
    // Replies are compared byte for byte through command, which does not strip FTDI status bytes,
    // so the variant must be one on the kernel driver.
    const CatalogueVariant& carried = kernelDriverVariant();
    const std::uint32_t catalogueFlash = firmwareFlashSize(*carried.row);
    const std::uint32_t base = carried.row->loadAddress;
    const std::uint32_t sector = sim::Timing{}.sectorSize;

    {
        testsupport::SimBench bench;
        const std::uint32_t larger = catalogueFlash + 2 * sector;
        sim::Probe& probe = bench.plug(
            sim::ProbeSpec{.productId = carried.productId, .serial = carried.serial, .flashSize = larger});
        EXPECT_EQ(probe.variant().flashSize, larger);
        EXPECT_EQ(probe.flashMemory().size(), larger);
        PipeClient pipes(probe.devicePath());
        pipes.command(shortFrame(connect), 2);
        // Starts where the catalogue's flash ends and stops exactly at the end of the larger one.
        EXPECT_EQ(pipes.command(rangeFrame(erase, base + catalogueFlash, 2 * sector), 2), erased)
            << "beyond the catalogue's figure, inside its own flash";
        // Begins in the last sector and runs one sector past the end; the loader refuses the range
        // as a whole.
        EXPECT_EQ(pipes.command(rangeFrame(erase, base + larger - sector, 2 * sector), 2), eraseRefused);
    }
    {
        testsupport::SimBench bench;
        // Evaluated from left to right: half the image, rounded down to whole sectors. An image of
        // 50,000 bytes with 4096-byte sectors gives 25,000, then 6 sectors, so 24,576.
        const std::uint32_t smaller = carried.row->imageSize / 2 / sector * sector;
        sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = carried.productId, .serial = carried.serial,
                                                      .firmware = sim::Firmware::builtIn, .flashSize = smaller});
        EXPECT_EQ(probe.flashMemory().size(), smaller);
        EXPECT_EQ(probe.flash(base, smaller), Bytes(carried.row->image, carried.row->image + smaller));
        EXPECT_EQ(probe.mode(), sim::BootLoader::Mode::loader) << "the image does not fit: no valid firmware";
        PipeClient pipes(probe.devicePath());
        EXPECT_EQ(pipes.command(shortFrame(getInfo), 77)[9], 0);
        pipes.command(shortFrame(connect), 2);
        // The start address is valid but the length is that of the full image, which runs past
        // this flash; the same start with the flash's exact length is accepted next.
        EXPECT_EQ(pipes.command(rangeFrame(erase, base, carried.row->imageSize), 2), eraseRefused);
        EXPECT_EQ(pipes.command(rangeFrame(erase, base, smaller), 2), erased);
    }
}

} // namespace
