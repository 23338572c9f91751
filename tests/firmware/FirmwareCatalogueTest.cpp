// The catalogue rows and the lookup from an attached probe to its row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"

namespace {

int rowOf(std::uint16_t productId, const std::string& serial)
{
    UsbDeviceInfo device;
    device.vendorId = 0x3A7C;
    device.productId = productId;
    device.serial = serial;
    const FirmwareImageEntry* entry = findFirmwareImage(device);
    return entry ? static_cast<int>(entry - firmwareCatalogue.data()) : -1;
}

} // namespace

TEST(FirmwareCatalogue, RowsMatchTheVariantTable)
{
    struct Row {
        const char* name;
        std::uint32_t loadAddress;
        std::uint32_t imageSize;
        std::uint32_t notesLength;
        bool reopen;
    };
    const Row expected[firmwareCatalogueSize] = {
        {"Quorvane Basalt", 0x00002000u, 0x1B718u, 1802, false},
        {"Quorvane Flint", 0x00006000u, 0x9104u, 1447, true},
        {"Quorvane Granite", 0x00006000u, 0x55710u, 761, true},
        {"Quorvane Marble", 0x08008000u, 0xB5E0u, 570, true},
        {"Quorvane Flint", 0x08008000u, 0xB9C0u, 570, true},
        {"Quorvane Slate", 0x00002000u, 0x3D34u, 586, false},
    };
    for (std::size_t i = 0; i < firmwareCatalogueSize; ++i) {
        const FirmwareImageEntry& e = firmwareCatalogue[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_STREQ(e.name, expected[i].name);
        EXPECT_EQ(e.loadAddress, expected[i].loadAddress);
        EXPECT_EQ(e.imageSize, expected[i].imageSize);
        EXPECT_NE(e.image, nullptr);
        EXPECT_NE(e.releaseNotes, nullptr);
        EXPECT_EQ(e.releaseNotesLength, expected[i].notesLength);
        EXPECT_EQ((e.reopenAfterConnect & 0xFFu) != 0, expected[i].reopen);
    }
    // Rows 3 and 4 carry one text.
    EXPECT_EQ(0, std::memcmp(firmwareCatalogue[3].releaseNotes, firmwareCatalogue[4].releaseNotes, 570));
}

TEST(FirmwareCatalogue, FindsTheRowByProductId)
{
    struct Case {
        std::uint16_t productId;
        int row;
    };
    const Case cases[] = {
        {3, 0}, {5, 5}, {6, 3}, {7, 4}, {16, 2},
        {0, -1}, {1, -1}, {2, -1}, {8, -1}, {15, -1}, {17, -1}, {0x0103, -1}, {0x0106, -1}, {0xFFFF, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowOf(c.productId, "04020000"), c.row) << "product id " << c.productId;
}

TEST(FirmwareCatalogue, FlintNeedsASerialNumberFrom04020000)
{
    struct Case {
        std::string serial;
        bool supported;
    };
    const Case cases[] = {
        {"04020000", true},
        {"04020000A", true},
        {"04020001", true},
        {"05", true},
        {"1", true},
        {"0401FFFF", false},
        {"04019999", false},
        {"0402000", false},
        {"0402", false},
        {"", false},
        // High Latin-1 characters compare above ASCII digits, as unsigned codes.
        {"0402000\xE9", true},
        {"\xB0", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowOf(4, c.serial), c.supported ? 1 : -1) << "serial \"" << c.serial << "\"";
}

TEST(FirmwareCatalogue, BothFlintVariantsShowOneNameFromDifferentRows)
{
    const int older = rowOf(4, "04020000");
    const int newer = rowOf(7, "");
    ASSERT_EQ(older, 1);
    ASSERT_EQ(newer, 4);
    EXPECT_STREQ(firmwareCatalogue[1].name, firmwareCatalogue[4].name);
    EXPECT_NE(firmwareCatalogue[1].image, firmwareCatalogue[4].image);
}
