// The image header: acceptance, display text, decoding, the invariant checks and image building.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"
#include "loader/Crc32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Problem = FirmwareImageProblem;

// Builds images from a patterned payload, damages or cuts them, and checks how the header code
// accepts, decodes, verifies, prints and rebuilds them. Most tests start from buildFirmwareImage
// and then patch single bytes or whole little-endian fields, so a builder fault can surface in
// several tests. The decoding test lays out its bytes by hand instead, which ties the field
// offsets to fixed numbers rather than to the builder.
Bytes samplePayload(std::size_t size)
{
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return payload;
}

Bytes sampleImage(std::uint32_t headerLength = firmwareBasicHeaderLength)
{
    FirmwareImageOptions options;
    options.versionMajor = 2;
    options.versionMinor = 16;
    options.versionText = "Build: 20110322-1178";
    options.headerLength = headerLength;
    // The builder throws if a basic header is given a start address, so it stays 0 for that form.
    options.startAddress = headerLength == firmwareExtendedHeaderLength ? 0x0800856Bu : 0u;
    const Bytes payload = samplePayload(300);
    return buildFirmwareImage(options, payload.data(), payload.size());
}

// Stores the lowest byte first, so 0x44 becomes 44 00 00 00. It overwrites in place and never
// grows the vector, so at + 4 must not exceed its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

TEST(FirmwareImageHeader, AcceptanceNeedsSixtyFourBytesAndTheLittleEndianMagic)
{
    struct Case {
        const char* what;
        std::size_t size;
        Bytes start;
        bool accepted;
    };
    const Case cases[] = {
        {"63 bytes with the magic", 63, {0x0D, 0xF0, 0xFE, 0xCA}, false},
        {"64 bytes with the magic", 64, {0x0D, 0xF0, 0xFE, 0xCA}, true},
        {"last magic byte off by one", 64, {0x0D, 0xF0, 0xFE, 0xCB}, false},
        {"magic stored big-endian", 64, {0xCA, 0xFE, 0xF0, 0x0D}, false},
        {"erased flash", 64, {0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const Case& c : cases) {
        // Apart from the start bytes the buffer is zero, including the header length, and the
        // 64-byte case is still accepted: acceptance does not vouch for the other fields.
        Bytes image(c.size, 0);
        std::copy(c.start.begin(), c.start.end(), image.begin());
        EXPECT_EQ(isAcceptedFirmwareImage(image.data(), image.size()), c.accepted) << c.what;
    }
    EXPECT_FALSE(isAcceptedFirmwareImage(nullptr, 64));
}

TEST(FirmwareImageHeader, DisplayTextStopsAtTheFirstNulAndNeverPassesTheField)
{
    struct Case {
        std::uint16_t major, minor;
        std::string field; // up to 40 bytes, the rest zero
        std::string shown;
    };
    // Fills the whole field without a NUL, so the field's length has to end the text.
    const std::string full(40, 'x');
    // The explicit length of 12 keeps the bytes behind the NUL; built from a plain literal, the
    // string would end at "Build: 1".
    const Case cases[] = {
        {3, 0, "Build: ", "3.0 - Build: "},
        {2, 16, std::string("Build: 1\0\xCD\xCD\xCD", 12), "2.16 - Build: 1"},
        {1, 1, "", "1.1 - "},
        {65535, 65535, "v", "65535.65535 - v"},
        {0, 9, full, "0.9 - " + full},
    };
    for (const Case& c : cases) {
        FirmwareImageHeader header;
        header.versionMajor = c.major;
        header.versionMinor = c.minor;
        std::copy(c.field.begin(), c.field.end(), header.versionText.begin());
        EXPECT_EQ(firmwareVersionDisplayText(header), c.shown);
    }
}

TEST(FirmwareImageHeader, DecodesEveryFieldLittleEndian)
{
    Bytes bytes(0x48, 0);
    put32(bytes, 0x00, 0xCAFEF00Du);
    put32(bytes, 0x04, 0x48);
    put32(bytes, 0x08, 0x11223344u);
    put32(bytes, 0x0C, 0xA1B2C3D4u);
    put32(bytes, 0x10, 1);
    // The low half holds the major number and the high half the minor, so 0x00100002 reads as
    // 2.16.
    put32(bytes, 0x14, 0x00100002u); // major 2, minor 16
    std::memcpy(bytes.data() + 0x18, "Build", 5);
    put32(bytes, 0x40, 0x0800856Bu);
    put32(bytes, 0x44, 0x55667788u);

    const auto h = decodeFirmwareImageHeader(bytes.data(), bytes.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->magic, 0xCAFEF00Du);
    EXPECT_EQ(h->headerLength, 0x48u);
    EXPECT_EQ(h->payloadLength, 0x11223344u);
    EXPECT_EQ(h->payloadCrc, 0xA1B2C3D4u);
    EXPECT_EQ(h->formatVersion, 1u);
    EXPECT_EQ(h->versionMajor, 2);
    EXPECT_EQ(h->versionMinor, 16);
    EXPECT_EQ(firmwareVersionText(h->versionText.data(), h->versionText.size()), "Build");
    EXPECT_EQ(h->startAddress, 0x0800856Bu);
    EXPECT_EQ(h->extensionReserved, 0x55667788u);
    // Encoding must give back the same 0x48 bytes, including the zeros after "Build" in the text
    // field.
    EXPECT_EQ(encodeFirmwareImageHeader(*h), bytes);

    // The extension is only read when it is declared and present.
    EXPECT_EQ(decodeFirmwareImageHeader(bytes.data(), 0x40)->startAddress, 0u);
    // Now the eight extension bytes are present but the header no longer declares them, the
    // reverse of the case before.
    put32(bytes, 0x04, 0x40);
    EXPECT_EQ(decodeFirmwareImageHeader(bytes.data(), bytes.size())->startAddress, 0u);
    EXPECT_FALSE(decodeFirmwareImageHeader(bytes.data(), 0x3F));
    EXPECT_FALSE(decodeFirmwareImageHeader(nullptr, 0x48));
}

TEST(FirmwareImageHeader, CheckReportsEachBrokenInvariant)
{
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer.
        void (*damage)(Bytes&);
        std::vector<Problem> expected;
    };
    // The lists are compared in order. A wrong length suppresses the CRC result, as cutting a byte
    // gives just sizeMismatch. Header length 0x44 gives two problems, since 0x44 + 300 is 368
    // while the image has 364 bytes. The CRC covers the payload alone, so overwriting the text
    // leaves it matching.
    const Case cases[] = {
        {"intact", [](Bytes&) {}, {}},
        {"magic", [](Bytes& b) { b[3] = 0xCB; }, {Problem::badMagic}},
        {"header length 0x44", [](Bytes& b) { put32(b, 4, 0x44); }, {Problem::badHeaderLength, Problem::sizeMismatch}},
        {"payload length one more", [](Bytes& b) { put32(b, 8, 301); }, {Problem::sizeMismatch}},
        {"one byte cut off", [](Bytes& b) { b.pop_back(); }, {Problem::sizeMismatch}},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }, {Problem::sizeMismatch}},
        {"payload byte flipped", [](Bytes& b) { b.back() ^= 0x01; }, {Problem::payloadCrcMismatch}},
        {"crc field changed", [](Bytes& b) { b[0x0C] ^= 0x80; }, {Problem::payloadCrcMismatch}},
        {"text without NUL", [](Bytes& b) { std::fill(b.begin() + 0x18, b.begin() + 0x40, 'A'); },
         {Problem::versionTextUnterminated}},
        {"huge payload length", [](Bytes& b) { put32(b, 8, 0xFFFFFFFFu); }, {Problem::sizeMismatch}},
        {"header only", [](Bytes& b) { b.resize(0x40); }, {Problem::sizeMismatch}},
        {"shorter than a header", [](Bytes& b) { b.resize(0x3F); }, {Problem::tooShort}},
    };
    for (const Case& c : cases) {
        // A fresh image each time keeps one case's damage out of the next.
        Bytes image = sampleImage();
        c.damage(image);
        EXPECT_EQ(checkFirmwareImage(image.data(), image.size()), c.expected) << c.what;
    }
}

TEST(FirmwareImageHeader, EveryTruncationIsRejectedWithoutReadingPastTheEnd)
{
    // The extended form also covers cuts from 0x40 to 0x47 bytes, where the basic header still
    // decodes but the extension is incomplete.
    const Bytes image = sampleImage(firmwareExtendedHeaderLength);
    for (std::size_t size = 0; size < image.size(); ++size) {
        // An exact-size copy, so the sanitizer build sees any read beyond `size`.
        const Bytes cut(image.begin(), image.begin() + static_cast<long>(size));
        EXPECT_FALSE(checkFirmwareImage(cut.data(), cut.size()).empty()) << size;
        // Decoding needs just the 0x40 basic bytes, so it succeeds on many cuts that the full
        // check rejects.
        EXPECT_EQ(decodeFirmwareImageHeader(cut.data(), cut.size()).has_value(), size >= 0x40) << size;
    }
}

TEST(FirmwareImageHeader, BuildFillsTheDerivedFields)
{
    FirmwareImageOptions options;
    options.versionMajor = 3;
    options.versionMinor = 0;
    options.versionText = "Build: 20120604113752 (development)";
    options.headerLength = firmwareExtendedHeaderLength;
    options.startAddress = 0x0800856Bu;
    // A nonzero filler makes the terminating NUL distinguishable from the padding behind it.
    options.textFiller = 0xCD;
    const Bytes payload = samplePayload(1000);
    const Bytes image = buildFirmwareImage(options, payload.data(), payload.size());

    // Fatal because the iterator ranges below rely on this size.
    ASSERT_EQ(image.size(), 0x48u + 1000u);
    EXPECT_TRUE(checkFirmwareImage(image.data(), image.size()).empty());
    const auto h = decodeFirmwareImageHeader(image.data(), image.size());
    EXPECT_EQ(h->payloadLength, 1000u);
    EXPECT_EQ(h->payloadCrc, loaderCrc32(payload.data(), 1000));
    EXPECT_EQ(h->formatVersion, 1u);
    EXPECT_EQ(h->startAddress, 0x0800856Bu);
    EXPECT_EQ(h->extensionReserved, 0u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + 0x48));
    // NUL right after the text, filler after that.
    const std::size_t nul = 0x18 + options.versionText.size();
    EXPECT_EQ(image[nul], 0);
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<long>(nul) + 1, image.begin() + 0x40,
                            [](std::uint8_t b) { return b == 0xCD; }));
}

TEST(FirmwareImageHeader, BuildRefusesWhatTheFormatCannotCarry)
{
    struct Case {
        const char* what;
        FirmwareImageOptions options;
    };
    // The values follow the option order: major, minor, text, header length, start address,
    // filler. Every case breaks one rule and keeps the others valid, so the exception can be put
    // down to that rule.
    const Case cases[] = {
        {"header length 0x44", {1, 0, "x", 0x44, 0, 0}},
        {"text leaves no room for NUL", {1, 0, std::string(40, 'x'), 0x40, 0, 0}},
        {"text with a NUL inside", {1, 0, std::string("a\0b", 3), 0x40, 0, 0}},
        {"start address on a basic header", {1, 0, "x", 0x40, 0x0800856Bu, 0}},
    };
    const Bytes payload = samplePayload(16);
    for (const Case& c : cases)
        EXPECT_THROW(buildFirmwareImage(c.options, payload.data(), payload.size()), HException) << c.what;

    // The longest text that fits: 39 characters plus the NUL fill the 40-byte field.
    FirmwareImageOptions longest{1, 0, std::string(39, 'x'), 0x40, 0, 0};
    const Bytes image = buildFirmwareImage(longest, payload.data(), payload.size());
    EXPECT_TRUE(checkFirmwareImage(image.data(), image.size()).empty());
}

TEST(FirmwareImageHeader, RestampedCopyKeepsPayloadFormAndFiller)
{
    FirmwareImageOptions options{3, 0, "Build: new", firmwareExtendedHeaderLength, 0x0800856Bu, 0xCD};
    const Bytes payload = samplePayload(500);
    const Bytes original = buildFirmwareImage(options, payload.data(), payload.size());

    const Bytes older = withFirmwareVersion(original.data(), original.size(), 2, 9, "Build: old");
    EXPECT_TRUE(checkFirmwareImage(older.data(), older.size()).empty());
    ASSERT_EQ(older.size(), original.size());
    const auto h = decodeFirmwareImageHeader(older.data(), older.size());
    EXPECT_EQ(firmwareVersionDisplayText(*h), "2.9 - Build: old");
    EXPECT_EQ(h->startAddress, 0x0800856Bu);
    // "Build: old" has 10 characters, so its NUL is at 0x18 + 10 and this is the first filler
    // byte. The filler is not passed to withFirmwareVersion, so it has to come from the original
    // image.
    EXPECT_EQ(older[0x18 + 11], 0xCD);
    // Compares from 0x48 on, because the version fields in the header are meant to differ.
    EXPECT_TRUE(std::equal(original.begin() + 0x48, original.end(), older.begin() + 0x48));

    Bytes broken = original;
    // One flipped payload bit breaks the stored CRC, and restamping must throw rather than pass a
    // damaged payload on under a new version.
    broken.back() ^= 1;
    EXPECT_THROW(withFirmwareVersion(broken.data(), broken.size(), 1, 0, "x"), HException);
}
