// The descriptor rules of the libusb provider: which interfaces the driver pipes use
// for each kind, who is listed under the maker's classes, and string descriptors as
// devices send them, well-formed or not.
#include <gtest/gtest.h>

#include <vector>

#include "BuildConstants.h"
#include "platform/linux/UsbDescription.h"

namespace {

using namespace usbhost;

// Feeds hand-written interface summaries and raw descriptor bytes to driverPipes, listedUnder,
// decodeStringDescriptor and firstLanguage, so no USB device takes part. Most expectations are
// tables of cases, and each row's name goes into the failure trace. An empty optional in a row
// means the function has to decline the input instead of giving a partial answer.
constexpr std::uint8_t bulk = 2;
constexpr std::uint8_t interrupt = 3;

// Each endpoint is given as address, transfer type and packet size. Bit 7 of a USB endpoint
// address marks the direction, so 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
InterfaceSummary vendorInterface(std::uint8_t number, std::vector<EndpointSummary> endpoints)
{
    return InterfaceSummary{number, vendorSpecificClass, std::move(endpoints)};
}

TEST(UsbDescription, DriverPipesFollowTheRulesOfEachKind)
{
    const InterfaceSummary probe = vendorInterface(0, {{0x81, bulk, 64}, {0x02, bulk, 64}});
    const InterfaceSummary inOnly = vendorInterface(0, {{0x81, bulk, 64}, {0x83, interrupt, 8}});
    // The interrupt IN endpoint comes first on purpose: a choice that looked at direction alone
    // would take 0x83, while the table expects the bulk endpoint 0x84.
    const InterfaceSummary second = vendorInterface(2, {{0x83, interrupt, 8}, {0x84, bulk, 512}, {0x05, bulk, 512}});
    // Endpoint 0x81 is bulk and IN but has packet size 0, so the choice has to move on to 0x82.
    const InterfaceSummary zeroPacket = vendorInterface(0, {{0x81, bulk, 0}, {0x82, bulk, 64}, {0x02, bulk, 64}});
    const InterfaceSummary cdcData = InterfaceSummary{1, 0x0A, {{0x86, bulk, 64}, {0x07, bulk, 64}}};

    struct Case {
        const char* name;
        InterfaceKind kind;
        std::vector<InterfaceSummary> interfaces;
        std::optional<DriverPipes> pipes; // interface, IN, OUT, IN packet size
    };
    const Case cases[] = {
        {"a probe's one interface", InterfaceKind::usbDevice, {probe}, DriverPipes{0, 0x81, 0x02, 64}},
        {"the first interface with both directions", InterfaceKind::usbDevice, {inOnly, second},
         DriverPipes{2, 0x84, 0x05, 512}},
        {"any class serves kind 0", InterfaceKind::usbDevice, {cdcData}, DriverPipes{1, 0x86, 0x07, 64}},
        {"an endpoint of packet size 0 is unusable", InterfaceKind::usbDevice, {zeroPacket},
         DriverPipes{0, 0x82, 0x02, 64}},
        {"no configuration read", InterfaceKind::usbDevice, {}, std::nullopt},
        {"256 takes interface 2", InterfaceKind::makerFirst, {probe, second}, DriverPipes{2, 0x84, 0x05, 512}},
        {"256 without interface 2", InterfaceKind::makerFirst, {probe}, std::nullopt},
        {"257 takes interface 0", InterfaceKind::makerSecond, {probe, second}, DriverPipes{0, 0x81, 0x02, 64}},
        {"257 with an interface 0 lacking OUT", InterfaceKind::makerSecond, {inOnly, second}, std::nullopt},
        {"the maker's classes want vendor-specific interfaces", InterfaceKind::makerFirst,
         {InterfaceSummary{2, 0x0A, second.endpoints}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pipes = driverPipes(c.kind, c.interfaces);
        // Both sides must agree on whether there are pipes before either optional is dereferenced;
        // rows that expect none end at the continue below.
        ASSERT_EQ(pipes.has_value(), c.pipes.has_value());
        if (!pipes)
            continue;
        EXPECT_EQ(pipes->interfaceNumber, c.pipes->interfaceNumber);
        EXPECT_EQ(pipes->inEndpoint, c.pipes->inEndpoint);
        EXPECT_EQ(pipes->outEndpoint, c.pipes->outEndpoint);
        EXPECT_EQ(pipes->inPacketSize, c.pipes->inPacketSize);
    }
}

TEST(UsbDescription, OnlyTheMakersDevicesAreListedUnderItsClasses)
{
    // There is only an interface 0, which is why makerSecond lists the maker's device and
    // makerFirst, which wants interface 2, doesn't.
    const std::vector<InterfaceSummary> interfaces = {vendorInterface(0, {{0x81, bulk, 64}, {0x02, bulk, 64}})};
    const std::uint16_t maker = buildconstants::quorvaneVendorId;
    const auto other = static_cast<std::uint16_t>(maker + 1);
    // Kind 0 lists a device of another vendor even when none of its interfaces are known.
    EXPECT_TRUE(listedUnder(InterfaceKind::usbDevice, other, {}));
    EXPECT_TRUE(listedUnder(InterfaceKind::makerSecond, maker, interfaces));
    EXPECT_FALSE(listedUnder(InterfaceKind::makerSecond, other, interfaces));
    EXPECT_FALSE(listedUnder(InterfaceKind::makerFirst, maker, interfaces));
}

TEST(UsbDescription, StringDescriptorsAreReadOnlyAsFarAsTheyAreWhole)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::u16string> text;
    };
    // The first byte is the length including the two header bytes, the second the type, and UTF-16
    // units follow low byte first. Length 8 therefore holds (8 - 2) / 2 = 3 units, and length 5
    // leaves three bytes, which make one unit and a remainder that is dropped.
    const Case cases[] = {
        {"well-formed", {8, 3, 'S', 0, '1', 0, 0xE9, 0}, u"S1\u00e9"},
        {"empty", {2, 3}, u""},
        {"odd length: the last byte is no unit", {5, 3, 'A', 0, 'B'}, u"A"},
        {"length beyond what arrived", {10, 3, 'A', 0}, std::nullopt},
        {"length below the header", {1, 3}, std::nullopt},
        {"not a string descriptor", {4, 2, 'A', 0}, std::nullopt},
        {"one byte", {4}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeStringDescriptor(c.bytes.data(), c.bytes.size()), c.text);
    }
    // The language id is stored low byte first, so 0x07, 0x04 reads as 0x0407. A descriptor with
    // only its header holds no language.
    const Bytes languages = {4, 3, 0x07, 0x04};
    EXPECT_EQ(firstLanguage(languages.data(), languages.size()), 0x0407);
    const Bytes none = {2, 3};
    EXPECT_EQ(firstLanguage(none.data(), none.size()), std::nullopt);
    // The zero unit is appended separately because constructing the string from a literal would
    // stop at it. It and the non-ASCII letter each become one question mark, so the text after
    // them survives.
    EXPECT_EQ(narrowText(std::u16string(u"Quorvane\u00e9") + char16_t{0} + u"x"), "Quorvane??x");
}

} // namespace
