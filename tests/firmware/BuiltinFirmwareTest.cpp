// The built-in images and their release notes, each against its line of
// tools/images/images.manifest: format, layout of the code and note shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageManifest.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "loader/LittleEndian.h"

namespace {

// The material the images were generated from, read as the generator reads it.
const imagegen::ImageManifest& manifest()
{
    // Parsed on the first call and shared by all tests. If the reading throws, the static stays
    // uninitialised and the next call tries again.
    static const imagegen::ImageManifest parsed = [] {
        std::ifstream in(QUORVANE_IMAGE_MANIFEST, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + std::string(QUORVANE_IMAGE_MANIFEST));
        return imagegen::parseImageManifest(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }();
    return parsed;
}

// The forms of build text the maker's firmware carries.
const std::regex buildTextForms(
    R"(Build: \d{8}-\d{4}|Build: \d{14} \(development\)|)"
    R"(Built: (January|February|March|April|May|June|July|August|September|October|November|December) \d{1,2} \d{4}, \d\d:\d\d:\d\d)");

// The parameter is a row number, used for the catalogue and the manifest alike. This works only
// while both have the same order, which the last test of the file checks.
class BuiltinImage : public ::testing::TestWithParam<std::size_t> {
protected:
    const FirmwareImageEntry& entry() const { return firmwareCatalogue[GetParam()]; }
    const imagegen::ImageSpec& expected() const { return manifest().images.at(GetParam()); }
    // Images name their notes by id, so the notes are searched for rather than indexed. An unknown
    // id throws, which fails the test that asked.
    const imagegen::NotesSpec& expectedNotes() const
    {
        for (const imagegen::NotesSpec& notes : manifest().notes)
            if (notes.id == expected().notesId)
                return notes;
        throw std::logic_error("no notes " + expected().notesId);
    }
    FirmwareImageHeader header() const { return *decodeFirmwareImageHeader(entry().image, entry().imageSize); }
    // Takes an offset from the start of the image, header included. An address must have the load
    // address subtracted first.
    std::uint32_t word(std::uint32_t imageOffset) const { return le::get32(entry().image + imageOffset); }
    // The header does not count as inside, and the end is exclusive: with load address 0x1000, a
    // header of 0x20 and a size of 0x100, the valid range is 0x1020 to 0x10FF.
    bool insideImage(std::uint32_t address) const
    {
        return address >= entry().loadAddress + header().headerLength &&
               address < entry().loadAddress + entry().imageSize;
    }
    void checkArmLayout() const;
    void checkThumbLayout() const;
};

std::string rowName(const ::testing::TestParamInfo<std::size_t>& info)
{
    // GoogleTest wants parameter names that are unique and free of punctuation, so the row number
    // is used and not the product name.
    return "row" + std::to_string(info.param);
}

// ARM images: the exception vectors start the payload.
void BuiltinImage::checkArmLayout() const
{
    const std::uint32_t payload = header().headerLength;
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(word(payload + 4 * i), 0xE59FF018u) << "vector " << i; // LDR PC, [PC, #0x18]
    for (std::uint32_t i = 0; i < 8; ++i) {
        // PC reads 8 bytes ahead in ARM state, so vector i loads from 4 * i + 8 + 0x18, which is 4
        // * i + 0x20. The handler addresses thus form a table right behind the eight vectors.
        const std::uint32_t handler = word(payload + 0x20 + 4 * i);
        EXPECT_TRUE(insideImage(handler) && handler % 4 == 0) << "handler " << i << " at " << std::hex << handler;
    }
    // The reset handler begins with an unconditional instruction, not data or erased flash.
    const std::uint32_t reset = word(payload + 0x20) - entry().loadAddress;
    // The top four bits are the condition, and 0xE means always. Erased flash would give 0xF here
    // and zeros would give 0.
    EXPECT_EQ(word(reset) >> 28, 0xEu);
}

// Cortex-M images: zeros up to the vector table, reset at the header's start address, the
// initial stack in the RAM the manifest gives.
void BuiltinImage::checkThumbLayout() const
{
    const FirmwareImageHeader h = header();
    // An offset from the start of the image, while the start address below is an address on the
    // target.
    const std::uint32_t vectors = expected().vectorTableOffset;
    const std::uint32_t start = expected().startAddress;
    EXPECT_EQ(h.startAddress, start);
    EXPECT_EQ(h.extensionReserved, 0u);
    EXPECT_TRUE(std::all_of(entry().image + h.headerLength, entry().image + vectors,
                            [](std::uint8_t b) { return b == 0; }));
    const std::uint32_t stack = word(vectors);
    // The stack grows downwards and is decremented before a store, so the first value may be one
    // past the end of RAM but not its base. The ARM calling standard asks for 8-byte alignment.
    EXPECT_TRUE(stack > expected().ramBase && stack <= expected().ramBase + expected().ramSize && stack % 8 == 0)
        << std::hex << stack;
    // Word 0 of the table is the initial stack and word 1 the reset vector, compared with the
    // Thumb bit still in it.
    EXPECT_EQ(word(vectors + 4), start);
    EXPECT_TRUE(insideImage(start));
    // Entries 0 and 1 are checked above. Sixteen system entries come before the interrupts, so 32
    // interrupts would make this loop run from 2 to 47.
    for (std::uint32_t i = 2; i < 16 + expected().interruptCount; ++i) {
        const std::uint32_t handler = word(vectors + 4 * i);
        if (handler != 0) { // zero: a reserved system slot
            // Bit 0 marks Thumb code and is not part of the address: it must be set, and is
            // cleared before the range check.
            EXPECT_TRUE(insideImage(handler & ~1u) && (handler & 1u)) << "vector " << i << " " << std::hex << handler;
        }
    }
    // Clears the Thumb bit and turns the address into an image offset to read the first
    // instruction, which must be neither blank nor erased flash.
    const std::uint16_t first = le::get16(entry().image + (start & ~1u) - entry().loadAddress);
    EXPECT_NE(first, 0x0000);
    EXPECT_NE(first, 0xFFFF);
}

} // namespace

TEST_P(BuiltinImage, IsWellFormedWithItsRowsHeader)
{
    EXPECT_TRUE(checkFirmwareImage(entry().image, entry().imageSize).empty());
    EXPECT_TRUE(isAcceptedFirmwareImage(entry().image, entry().imageSize));
    const FirmwareImageHeader h = header();
    EXPECT_EQ(h.headerLength, expected().headerLength);
    // Header and payload together make up the whole image, with no bytes left over behind them.
    EXPECT_EQ(h.payloadLength, entry().imageSize - expected().headerLength);
    EXPECT_EQ(h.formatVersion, 1u);
    EXPECT_EQ(h.versionMajor, expected().versionMajor);
    EXPECT_EQ(h.versionMinor, expected().versionMinor);
    const std::string text = firmwareVersionText(h.versionText.data(), h.versionText.size());
    EXPECT_EQ(text, expected().versionText);
    EXPECT_TRUE(std::regex_match(text, buildTextForms)) << text;
    // The text field after the text's NUL: the manifest's filler throughout.
    const auto nul = std::find(h.versionText.begin(), h.versionText.end(), '\0');
    // Must end the test on failure, since nul + 1 below would otherwise lie past the end of the
    // field.
    ASSERT_NE(nul, h.versionText.end());
    EXPECT_TRUE(std::all_of(nul + 1, h.versionText.end(),
                            [this](char c) { return static_cast<std::uint8_t>(c) == expected().filler; }));
    // The loader reports only 36 bytes of the text; the NUL must fall inside them.
    EXPECT_LE(text.size(), 35u);
}

TEST_P(BuiltinImage, CodeHasTheLayoutOfItsKind)
{
    if (expected().code == imagegen::CodeKind::arm)
        checkArmLayout();
    else
        checkThumbLayout();
}

TEST_P(BuiltinImage, ReleaseNotesHaveTheirShape)
{
    const std::string notes(entry().releaseNotes, entry().releaseNotesLength);
    EXPECT_EQ(notes.size(), expectedNotes().length);
    // An assertion that ends the test, because back() is undefined on an empty string.
    ASSERT_FALSE(notes.empty());
    ASSERT_EQ(notes.back(), '\n');
    EXPECT_TRUE(std::all_of(notes.begin(), notes.end(), [](char c) {
        // Unsigned, so that the range test does not depend on whether plain char is signed.
        const auto b = static_cast<unsigned char>(c);
        return b == '\n' || b == '\r' || (b >= 0x20 && b < 0x7F);
    }));
    // Checks line ends from both sides: a CR is allowed only in CRLF notes and only before an LF,
    // and in such notes an LF needs a CR before it.
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i] == '\r') {
            EXPECT_TRUE(expectedNotes().crlf && i + 1 < notes.size() && notes[i + 1] == '\n') << "CR at " << i;
        }
        if (notes[i] == '\n' && expectedNotes().crlf) {
            EXPECT_TRUE(i > 0 && notes[i - 1] == '\r') << "bare LF at " << i;
        }
    }

    std::vector<std::string> lines;
    std::istringstream in(notes);
    for (std::string line; std::getline(in, line);) {
        // getline removes only the LF. Without the CR as well, both kinds of notes meet the same
        // 79-column limit and the same comparison with the rule.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    const std::string rule(79, '-');
    std::vector<std::size_t> rules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 79u) << "line " << i;
        if (lines[i] == rule)
            rules.push_back(i);
    }
    // These end the test on failure because the indexes below rest on them: one title line, a
    // rule, the history, a second rule.
    ASSERT_EQ(rules.size(), 2u);
    ASSERT_EQ(rules[0], 1u);
    EXPECT_FALSE(lines[rules[1] - 1].empty());

    // History: version lines newest first, each followed by indented change lines.
    const std::regex versionLine(R"((\d+)\.(\d+))");
    // Kept as numbers, because pairs compare major first and then minor: 1.10 is newer than 1.9,
    // though it sorts before it as text.
    std::vector<std::pair<int, int>> versions;
    // The bound keeps lines[i + 1] above the second rule. With rules at 1 and 10, i runs from 2 to
    // 8 and the furthest line read is 9.
    for (std::size_t i = rules[0] + 1; i + 1 < rules[1]; ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, versionLine)) {
            versions.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
            // rfind with position 0 can match only at the start, so a result of 0 means the line
            // begins with four spaces.
            EXPECT_EQ(lines[i + 1].rfind("    ", 0), 0u) << "no change line after " << lines[i];
        } else if (!lines[i].empty()) {
            EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << "unindented line in the history: " << lines[i];
        }
    }
    ASSERT_FALSE(versions.empty());
    // The newest entry of the history must be the version in the image's own header data, so a new
    // image needs a new entry in its notes.
    EXPECT_EQ(versions.front(), std::make_pair(int{expected().versionMajor}, int{expected().versionMinor}));
    // Read from the back, newest first is ascending order. is_sorted accepts equal neighbours, so
    // a version listed twice is caught by the adjacent_find below.
    EXPECT_TRUE(std::is_sorted(versions.rbegin(), versions.rend())) << "history not newest first";
    EXPECT_TRUE(std::adjacent_find(versions.begin(), versions.end()) == versions.end());
}

TEST_P(BuiltinImage, FileWrittenAtBuildTimeEqualsTheCompiledImage)
{
    std::ifstream in(std::string(QUORVANE_IMAGE_DIR) + "/" + expected().key + ".bin", std::ios::binary);
    ASSERT_TRUE(in) << expected().key;
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The form with both end iterators also compares the lengths, so a truncated or longer file
    // fails.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), entry().image, entry().image + entry().imageSize));
}

// The end of Range is exclusive, so the rows run from 0 to firmwareCatalogueSize - 1.
INSTANTIATE_TEST_SUITE_P(Catalogue, BuiltinImage, ::testing::Range<std::size_t>(0, firmwareCatalogueSize), rowName);

TEST(BuiltinImages, TheCatalogueHasOneRowPerImageOfTheManifestInItsOrder)
{
    // Ends the test on a mismatch, since the loop reads both lists with the same index.
    ASSERT_EQ(manifest().images.size(), firmwareCatalogueSize);
    for (std::size_t i = 0; i < firmwareCatalogueSize; ++i) {
        const imagegen::ImageSpec& image = manifest().images[i];
        const FirmwareImageEntry& row = firmwareCatalogue[i];
        SCOPED_TRACE(image.key);
        EXPECT_EQ(row.name, image.product);
        EXPECT_EQ(row.loadAddress, image.loadAddress);
        EXPECT_EQ(row.imageSize, image.size);
    }
}
