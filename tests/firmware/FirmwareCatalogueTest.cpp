// The catalogue rows and the lookup from an attached probe to its row.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"

namespace {

// Checks firmware lookup by building a USB device record for a product id and serial, passing it
// to findFirmwareImage and turning the returned entry into a row index, with -1 for no match. The
// tests compare such indexes and the catalogue's own fields with tables written out here. The
// first six rows are pinned exactly, while later rows meet looser checks, so a new variant can be
// appended without editing the tables. Reordering the first six rows breaks several tests at once.
int rowOf(std::uint16_t productId, const std::string& serial)
{
    UsbDeviceInfo device;
    device.vendorId = 0x3A7C;
    device.productId = productId;
    device.serial = serial;
    const FirmwareImageEntry* entry = findFirmwareImage(device);
    // The subtraction is valid because the entry points into the catalogue's own storage, and -1
    // can never be a real index.
    return entry ? static_cast<int>(entry - firmwareCatalogue.data()) : -1;
}

} // namespace

// The six variants the updater was first laid out for; rows added later follow them.
constexpr std::size_t firstRows = 6;

TEST(FirmwareCatalogue, RowsMatchTheVariantTable)
{
    struct Row {
        const char* name;
        std::uint32_t loadAddress;
        std::uint32_t imageSize;
        std::uint32_t notesLength;
        bool reopen;
        std::uint16_t major, minor;
    };
    const Row expected[firstRows] = {
        {"Quorvane Basalt", 0x00002000u, 0x1B718u, 1802, false, 2, 16},
        {"Quorvane Flint", 0x00006000u, 0x9104u, 1447, true, 2, 16},
        {"Quorvane Granite", 0x00006000u, 0x55710u, 761, true, 2, 14},
        {"Quorvane Marble", 0x08008000u, 0xB5E0u, 570, true, 3, 0},
        {"Quorvane Flint", 0x08008000u, 0xB9C0u, 570, true, 3, 0},
        {"Quorvane Slate", 0x00002000u, 0x3D34u, 586, false, 1, 1},
    };
    // Fatal on purpose: the fixed indexes 3 and 4 below would run off a shorter catalogue.
    ASSERT_GE(firmwareCatalogueSize, firstRows);
    for (std::size_t i = 0; i < firmwareCatalogueSize; ++i) {
        const FirmwareImageEntry& e = firmwareCatalogue[i];
        SCOPED_TRACE("row " + std::to_string(i));
        ASSERT_NE(e.name, nullptr);
        ASSERT_NE(e.image, nullptr);
        EXPECT_NE(e.releaseNotes, nullptr);
        const auto header = decodeFirmwareImageHeader(e.image, e.imageSize);
        ASSERT_TRUE(header);
        // Later rows have no expected entry to index, but they have already passed the pointer and
        // header checks above.
        if (i >= firstRows)
            continue;
        EXPECT_STREQ(e.name, expected[i].name);
        EXPECT_EQ(e.loadAddress, expected[i].loadAddress);
        EXPECT_EQ(e.imageSize, expected[i].imageSize);
        EXPECT_EQ(e.releaseNotesLength, expected[i].notesLength);
        // Just the low byte counts as the flag, so 0x0100 would read as false.
        EXPECT_EQ((e.reopenAfterConnect & 0xFFu) != 0, expected[i].reopen);
        EXPECT_EQ(header->versionMajor, expected[i].major);
        EXPECT_EQ(header->versionMinor, expected[i].minor);
    }
    // Rows 3 and 4 carry one text.
    EXPECT_EQ(0, std::memcmp(firmwareCatalogue[3].releaseNotes, firmwareCatalogue[4].releaseNotes, 570));
}

TEST(FirmwareCatalogue, FindsTheRowByProductId)
{
    // Product id to row index; the two orders differ, as id 5 gives row 5 and id 16 gives row 2.
    const std::map<std::uint16_t, int> known = {{3, 0}, {4, 1}, {5, 5}, {6, 3}, {7, 4}, {16, 2}};
    // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        // This serial is the lowest one that product id 4 accepts, so that id is not turned away
        // here.
        const int row = rowOf(static_cast<std::uint16_t>(id), "04020000");
        const auto expected = known.find(static_cast<std::uint16_t>(id));
        if (expected != known.end()) {
            EXPECT_EQ(row, expected->second) << "product id " << id;
        } else {
            // Unsupported (0x0103 and 0x0106 among them: the whole id counts), or a variant added later.
            EXPECT_TRUE(row == -1 || row >= static_cast<int>(firstRows)) << "product id " << id << ": row " << row;
        }
    }
}

// The list everything that goes through each variant takes: a row no product id reaches
// would be left out of every one of them, so it stops the tests here instead.
TEST(FirmwareCatalogue, ListsEachVariantOnceWithASerialNumberItsLookupAccepts)
{
    const std::vector<CatalogueVariant>& variants = catalogueVariants();
    std::vector<int> reached(firmwareCatalogueSize, 0);
    std::set<std::string> serials;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const CatalogueVariant& v = variants[i];
        SCOPED_TRACE(v.productId);
        if (i > 0) {
            // Strictly ascending ids also rule out a duplicate product id.
            EXPECT_GT(v.productId, variants[i - 1].productId);
        }
        EXPECT_EQ(rowOf(v.productId, v.serial), v.row - firmwareCatalogue.data());
        EXPECT_TRUE(serials.insert(v.serial).second) << v.serial << " twice";
        ++reached[static_cast<std::size_t>(v.row - firmwareCatalogue.data())];
    }
    // A row that no variant reaches leaves a 0 and a row shared by two leaves a 2, so both show up
    // in this comparison.
    EXPECT_EQ(reached, std::vector<int>(firmwareCatalogueSize, 1)) << "each row is one variant's";
}

TEST(FirmwareCatalogue, FlintNeedsASerialNumberFrom04020000)
{
    struct Case {
        std::string serial;
        bool supported;
    };
    // Serials compare as text, not as numbers: "05" passes because '5' exceeds '4' at the second
    // character, while "0402000" fails as a shorter prefix of the limit.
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
    // Product id 7 finds its row even with an empty serial, so the limit tested above does not
    // apply to it.
    const int newer = rowOf(7, "");
    ASSERT_EQ(older, 1);
    ASSERT_EQ(newer, 4);
    EXPECT_STREQ(firmwareCatalogue[1].name, firmwareCatalogue[4].name);
    // This compares addresses, so the rows must point at separate image data even though their
    // names read the same.
    EXPECT_NE(firmwareCatalogue[1].image, firmwareCatalogue[4].image);
}
