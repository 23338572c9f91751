// End to end below the GUI: every catalogue variant gets its link from openDataLink
// and has its built-in image installed through the loader protocol into a simulated
// probe that runs older application firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Delay.h"
#include "loader/LoaderProtocol.h"
#include "support/SimBench.h"

namespace {

// Runs one complete install per catalogue variant: read the old version, connect, erase, write,
// verify, disconnect, then reopen the link and read the version again. The catalogue row found for
// the device supplies the load address, the image bytes and the flag that decides whether the link
// must be closed and reopened after connect. The probe's own command log and flash contents serve
// as a second witness beside what the loader calls report. A link is always dropped before the
// next one is opened, and the open handle count confirms it.
constexpr std::uint32_t chunk = 8192;
constexpr int pageTimeoutMs = 60000;

std::unique_ptr<HDataLink> openForPage(const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(pageTimeoutMs);
    return link;
}

template <class Command>
void inChunks(const FirmwareImageEntry& row, Command command)
{
    // An imageSize of 20000 gives three calls: 8192 bytes at offset 0, 8192 at 8192 and the
    // remaining 3616 at 16384. A size of 0 gives none.
    for (std::uint32_t done = 0; done < row.imageSize; done += chunk)
        command(row.loadAddress + done, std::min(chunk, row.imageSize - done), row.image + done);
}

int connectCommands(const sim::Probe& probe)
{
    return static_cast<int>(std::count_if(probe.commandLog().begin(), probe.commandLog().end(),
                                          [](const sim::CommandRecord& c) { return c.code == 1; }));
}

class InstallOverLinks : public testing::TestWithParam<CatalogueVariant> {};

TEST_P(InstallOverLinks, InstallsTheBuiltInImageAndGetInfoReportsIt)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = GetParam().productId,
                                                  .serial = GetParam().serial,
                                                  .firmware = sim::Firmware::older});
    const UsbDeviceInfo info = bench.deviceInfo(probe);
    const FirmwareImageEntry* row = findFirmwareImage(info);
    ASSERT_NE(row, nullptr);
    const FirmwareImageHeader header = *decodeFirmwareImageHeader(row->image, row->imageSize);

    std::unique_ptr<HDataLink> link = openForPage(info);
    LoaderInfo before;
    loaderGetInfo(link.get(), before);
    ASSERT_TRUE(before.firmwarePresent());
    // The versions must differ beforehand, or the closing version check would pass even if nothing
    // had been installed.
    ASSERT_NE(std::pair(before.firmwareMajor, before.firmwareMinor), std::pair(header.versionMajor, header.versionMinor));

    // Only the low byte of the flag decides, so a value of 0x100 counts as zero here.
    if ((row->reopenAfterConnect & 0xFF) == 0) {
        // The chip's probe restarts into its loader in place: connect rides out the busy replies.
        loaderConnect(link.get(), true);
        EXPECT_GT(connectCommands(probe), 1);
    } else {
        // The probe answers busy and re-enumerates; only a reopened link reaches its loader.
        const unsigned generation = probe.generation();
        EXPECT_ANY_THROW(loaderConnect(link.get(), true));
        // A changed generation shows that the probe really re-enumerated, so the exception did not
        // come from some unrelated failure.
        EXPECT_NE(probe.generation(), generation);
        link.reset();
        EXPECT_EQ(emu::openHandleCount(), 0u);
        sleepMilliseconds(1000);
        link = openForPage(info);
        loaderConnect(link.get(), true);
    }

    // The lambdas borrow this pointer while link keeps ownership, so it must not be used after the
    // reset further down.
    HDataLink* l = link.get();
    // Erase, write and verify are three separate passes: the whole range is erased before the
    // first byte is written.
    inChunks(*row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t*) { loaderEraseMemory(l, a, n); });
    inChunks(*row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t* d) { loaderWriteMemory(l, a, n, d); });
    inChunks(*row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t* d) {
        EXPECT_TRUE(loaderVerifyMemory(l, a, n, d)) << "chunk at " << a;
    });
    loaderDisconnect(l);

    const std::vector<std::uint8_t> flashed = probe.flash(row->loadAddress, row->imageSize);
    // The four-iterator form also compares lengths, so flash contents that come back short fail
    // too.
    EXPECT_TRUE(std::equal(flashed.begin(), flashed.end(), row->image, row->image + row->imageSize));
    for (const sim::CommandRecord& c : probe.commandLog()) {
        if (c.code == 3 || c.code == 5 || c.code == 7) {
            EXPECT_LE(c.length, chunk);
        }
    }

    link.reset();
    EXPECT_EQ(emu::openHandleCount(), 0u);
    link = openForPage(info);
    LoaderInfo after;
    loaderGetInfo(link.get(), after);
    EXPECT_TRUE(after.firmwarePresent());
    EXPECT_EQ(after.firmwareMajor, header.versionMajor);
    EXPECT_EQ(after.firmwareMinor, header.versionMinor);
    link.reset();
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

// GoogleTest needs unique names within a suite, so two variants sharing a product id would clash
// here.
INSTANTIATE_TEST_SUITE_P(Catalogue, InstallOverLinks, testing::ValuesIn(catalogueVariants()),
                         [](const testing::TestParamInfo<CatalogueVariant>& p) {
                             return "ProductId" + std::to_string(p.param.productId);
                         });

} // namespace
