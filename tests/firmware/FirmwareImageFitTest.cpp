// Whether an image file suits a variant: the header form, the variant's flash and the
// room above the load address, and the start address of the 0x48 form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFit.h"
#include "firmware/FirmwareImageHeader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs firmwareImageMismatch over pairs of catalogue row and image, and compares the text it
// returns, where an empty string means the image suits the row. Images come from the catalogue,
// from damaged copies of it, or from the builder when a chosen start address is needed.
Bytes imageOf(std::size_t row)
{
    const FirmwareImageEntry& e = firmwareCatalogue[row];
    return Bytes(e.image, e.image + e.imageSize);
}

// A 0x48 image with `start` as its start address and 0x1000 bytes of payload.
Bytes cortexImage(std::uint32_t start)
{
    FirmwareImageOptions options;
    options.versionMajor = 3;
    options.versionMinor = 1;
    options.versionText = "Build: 20130101000000 (development)";
    options.headerLength = firmwareExtendedHeaderLength;
    options.startAddress = start;
    // Behind the 0x48 header and loaded at 0x08008000, these 0x1000 bytes occupy 0x08008048 to
    // 0x08009047, the range the start address cases probe.
    const Bytes payload(0x1000, 0x5A);
    return buildFirmwareImage(options, payload.data(), payload.size());
}

} // namespace

TEST(FirmwareImageFit, AnImageSuitsTheVariantsItsHeaderCanBeTiedTo)
{
    const FirmwareImageEntry& granite = firmwareCatalogue[2];
    const FirmwareImageEntry& marble = firmwareCatalogue[3];
    Bytes corrupt = imageOf(2);
    // Past the header, so the damage shows up as a CRC mismatch alone.
    corrupt[0x1000] ^= 0x01;
    Bytes shortFile = imageOf(2);
    shortFile.resize(0x20);
    FirmwareImageEntry nearTheTop = marble;
    // Changes a copy, not the catalogue. It leaves 0x1000 bytes below the top of the 32-bit
    // address range, too few for the 46560-byte image.
    nearTheTop.loadAddress = 0xFFFFF000u;

    struct Case {
        const char* name;
        // A reference, so the catalogue and nearTheTop must outlive the table.
        const FirmwareImageEntry& row;
        Bytes image;
        std::string mismatch; // empty: suits
    };
    // Bit 0 of a start address marks Thumb code: 0x0800856A lies inside the payload yet is refused
    // for being even. A 0x40 header has no start address, so row 0's image suits row 2 although
    // their load addresses differ.
    const Case cases[] = {
        {"own image", granite, imageOf(2), ""},
        {"another 0x40 variant's image", granite, imageOf(0), ""},
        {"own Cortex-M image", marble, imageOf(3), ""},
        {"the other Cortex-M variant's image", marble, imageOf(4), ""},
        {"start at the first payload byte", marble, cortexImage(0x08008048u | 1u), ""},
        {"start at the last payload byte", marble, cortexImage((0x08008048u + 0xFFFu) | 1u), ""},
        {"0x48 image on a 0x40 variant", granite, imageOf(3),
         "its header is 0x48 bytes long; the variant's images have 0x40"},
        {"0x40 image on a 0x48 variant", marble, imageOf(2),
         "its header is 0x40 bytes long; the variant's images have 0x48"},
        {"start inside the header", marble, cortexImage(0x08008040u | 1u),
         "start address 0x08008041 lies outside its payload once installed at 0x08008000 (0x08008048-0x08009047)"},
        {"start past the end", marble, cortexImage(0x08009048u | 1u),
         "start address 0x08009049 lies outside its payload"},
        {"start linked for another address", marble, cortexImage(0x0000856Bu), "start address 0x0000856B lies outside"},
        {"start without the Thumb bit", marble, cortexImage(0x0800856Au),
         "start address 0x0800856A lacks the Thumb bit (bit 0) that the variant's own image has"},
        {"no room above the load address", nearTheTop, imageOf(3), "46560 bytes do not fit above the load address"},
        {"larger than the variant's flash", firmwareCatalogue[1], imageOf(0),
         "112408 bytes do not fit the variant's flash of 65536 bytes from 0x00006000"},
        {"corrupt payload", granite, corrupt, "not a well-formed firmware image: payload CRC mismatch"},
        {"too short", granite, shortFile, "32 bytes, too short for a firmware image header"},
        {"not an image", granite, Bytes(0x100, 0x00), "not a firmware image (magic 0x00000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mismatch = firmwareImageMismatch(c.row, c.image.data(), c.image.size());
        // An empty expectation needs its own branch, because every string starts with the empty
        // string and the prefix test would accept any mismatch.
        if (c.mismatch.empty())
            EXPECT_EQ(mismatch, "");
        else
            EXPECT_EQ(mismatch.rfind(c.mismatch, 0), 0u) << mismatch;
    }
}
