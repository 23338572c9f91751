// The served probes' descriptors as bytes: string encoding and the per-variant fields.
#include <gtest/gtest.h>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"
#include "sim/usbfs/UsbDescriptors.h"

namespace {

using Units = std::vector<std::uint16_t>;

// Reads what follows the length and type bytes as little-endian units; a trailing odd byte is
// dropped. {4, 3, 0x41, 0x00} gives the single unit 0x41.
Units unitsOf(const std::vector<std::uint8_t>& descriptor)
{
    Units units;
    for (std::size_t at = 2; at + 1 < descriptor.size(); at += 2)
        units.push_back(le::get16(descriptor.data() + at));
    return units;
}

TEST(UsbDescriptors, StringDescriptorsAreUtf16WithReplacementsForBrokenUtf8)
{
    struct Case {
        const char* utf8;
        Units units;
    };
    // One literal is split after \xFF because A is a hex digit and would otherwise be taken into
    // the escape.
    const Case cases[] = {
        {"", {}},
        {"AB", {'A', 'B'}},
        {"Z\xC3\xBC", {'Z', 0x00FC}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}}, // beyond the basic plane: a surrogate pair
        {"\xFF" "A", {0xFFFD, 'A'}},            // not a lead byte
        {"\xC3", {0xFFFD}},                     // cut short
        {"\xC0\x80", {0xFFFD}},                 // an overlong form
        {"\xED\xA0\x80", {0xFFFD}},             // a surrogate spelt in UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        const auto descriptor = sim::usbfs::stringDescriptor(c.utf8);
        ASSERT_GE(descriptor.size(), 2u);
        // The length byte counts the header too: "AB" gives 2 + 2 * 2 = 6.
        EXPECT_EQ(descriptor[0], descriptor.size());
        EXPECT_EQ(descriptor[1], 3);
        EXPECT_EQ(unitsOf(descriptor), c.units);
    }
}

TEST(UsbDescriptors, LongStringsAreCutToWhatOneDescriptorHolds)
{
    // The length must fit in one byte and the units are two bytes each, so 254 is the largest
    // size: a header and 126 of the 300 letters.
    EXPECT_EQ(sim::usbfs::stringDescriptor(std::string(300, 'A')).size(), 254u);
    // A pair that would straddle the limit is left out whole.
    const auto cut = sim::usbfs::stringDescriptor(std::string(125, 'A') + "\xF0\x9F\x98\x80");
    // 125 letters take 252 bytes. The pair needs four more, which makes 256 and passes 254, so the
    // result ends at 252 and not with half a pair at 254.
    EXPECT_EQ(cut.size(), 2u + 2 * 125);
}

TEST(UsbDescriptors, DirectAndFtdiVariantsDifferWhereTheirChipsDo)
{
    for (const std::uint16_t productId : {std::uint16_t{16}, std::uint16_t{5}}) {
        SCOPED_TRACE(productId);
        const bool ftdi = productId == 5;
        sim::ProbeSpec spec;
        spec.productId = productId;
        sim::Probe probe(spec);
        const sim::usbfs::UsbDescriptors d = sim::usbfs::describe(probe, {});
        ASSERT_EQ(d.device.size(), 18u);
        EXPECT_EQ(le::get16(d.device.data() + 8), buildconstants::quorvaneVendorId);
        EXPECT_EQ(le::get16(d.device.data() + 10), productId);
        EXPECT_EQ(d.device[7], ftdi ? 8 : 64);
        EXPECT_EQ(le::get16(d.device.data() + 12), ftdi ? 0x0600 : 0x0104);
        EXPECT_EQ(d.device[14], 1);
        EXPECT_EQ(d.device[15], 2);
        EXPECT_EQ(d.device[16], 3);
        ASSERT_EQ(d.configuration.size(), 32u);
        EXPECT_EQ(le::get16(d.configuration.data() + 2), 32);
        // The configuration descriptor is 9 bytes long, so 9 + n is byte n of the interface
        // descriptor: 5 is its class, 8 its string index. Two endpoints of 7 bytes complete the
        // 32.
        EXPECT_EQ(d.configuration[9 + 5], 0xFF);
        EXPECT_EQ(d.configuration[9 + 8], ftdi ? 2 : 0) << "the FTDI chip names its interface";
        EXPECT_EQ(d.serial, "0412ABCD");
        EXPECT_EQ(d.all().size(), 18u + 32u);
    }
}

TEST(UsbDescriptors, MissingStringsAreNotNamedAndTheVendorIdCanBeAnother)
{
    sim::ProbeSpec spec;
    spec.vendorId = 0x1234;
    spec.manufacturer.reset();
    spec.serial.clear();
    sim::Probe probe(spec);
    const sim::usbfs::UsbDescriptors d = sim::usbfs::describe(probe, {});
    EXPECT_EQ(le::get16(d.device.data() + 8), 0x1234);
    // Index 0 tells the host that there is no such string, so it must go together with the missing
    // entry in the string table.
    EXPECT_EQ(d.device[14], 0);
    EXPECT_EQ(d.device[16], 0);
    EXPECT_EQ(d.strings.count(sim::usbfs::manufacturerString), 0u);
    EXPECT_EQ(d.strings.count(sim::usbfs::serialString), 0u);
    // String 0 is the language list, here only 0x0409 in little-endian order. It stays even when
    // other strings are missing.
    EXPECT_EQ(d.strings.at(0), (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
}

} // namespace
