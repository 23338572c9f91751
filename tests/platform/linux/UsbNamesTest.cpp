// Windows' names for devices found through libusb: serials an instance id can carry,
// location-based ids for the others, device paths there and back.
#include <gtest/gtest.h>

#include <string>

#include "discovery/InstanceId.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/linux/UsbNames.h"

namespace {

using namespace usbhost;

// Checks the texts that stand in for Windows' device names in both directions: a serial or a
// location becomes part of an instance id, ids and a class GUID become a device path, and the
// parsers have to recover the same fields. Serials that would break such a text are refused
// beforehand, and a device without a usable serial gets a part derived from its location.
// Malformed paths and GUIDs must give an empty result, not a partly filled one.
TEST(UsbNames, OnlySerialsThatCanStandInAnInstanceIdAreUsed)
{
    struct Case {
        std::u16string serial;
        bool usable;
    };
    const Case cases[] = {
        {u"0412ABCD", true},
        {u"", false},
        {std::u16string(longestInstanceSerial, u'7'), true},
        {std::u16string(longestInstanceSerial + 1, u'7'), false},
        {u"AB CD", false},       // a space
        {u"AB\u00e9", false},    // beyond ASCII
        {u"AB\u0001", false},    // a control character
        {u"A#B", false},         // separators of paths and ids
        {u"A\\B", false},
        {u"A&B", false},
        {u"A,B", false},
    };
    for (const Case& c : cases) {
        // The narrowing only labels the failure trace; the check itself gets the UTF-16 text.
        SCOPED_TRACE(std::string(c.serial.begin(), c.serial.end()));
        const auto serial = instanceSerial(c.serial);
        EXPECT_EQ(serial.has_value(), c.usable);
        if (serial) {
            // The enumeration reads it back unchanged from the id, and the id fits its buffer.
            const std::string id = instanceId(0x3A7C, 0x0010, *serial);
            // Matters most for the row with exactly longestInstanceSerial characters, which ties
            // that limit to the room an id has.
            EXPECT_LT(id.size(), 100u);
            EXPECT_EQ(parseInstanceId(id), (InstanceIdFields{0x3A7C, 0x0010, *serial}));
        }
    }
}

TEST(UsbNames, ADeviceWithoutSerialIsNamedByItsPlaceAndReadAsHavingNoSerial)
{
    const std::string part = locationInstancePart(3, {1, 4});
    // Has to stop the test when it fails, because the next line reads the second character.
    ASSERT_GE(part.size(), 2u);
    // An ampersand as second character is how Windows marks an instance part it made up itself.
    // parseInstanceId goes by it and reports an empty serial instead of the location text.
    EXPECT_EQ(part[1], '&');
    EXPECT_EQ(parseInstanceId(instanceId(0x3A7C, 5, part)), (InstanceIdFields{0x3A7C, 5, ""}));
    EXPECT_EQ(locationInstancePart(3, {1, 4}), part) << "stable on the same port";
    // Each of these three lines changes one component, so none of the numbers may be dropped when
    // the part is formed.
    EXPECT_NE(locationInstancePart(3, {1, 5}), part);
    EXPECT_NE(locationInstancePart(3, {2, 4}), part);
    EXPECT_NE(locationInstancePart(4, {1, 4}), part);
}

TEST(UsbNames, DevicePathsCarryIdsInterfaceAndClassAndParseBack)
{
    struct Case {
        InterfaceKind kind;
        // Empty stands for a path that names the whole device and carries no interface number.
        std::optional<int> interfaceNumber;
    };
    for (const Case& c : {Case{InterfaceKind::usbDevice, std::nullopt}, Case{InterfaceKind::makerFirst, 2},
                          Case{InterfaceKind::makerSecond, 0}}) {
        const GUID& guid = classGuidOf(c.kind);
        const std::string path = devicePath(0x3A7C, 0x0010, c.interfaceNumber, "0412ABcd", guid);
        SCOPED_TRACE(path);
        EXPECT_EQ(path.rfind("\\\\?\\usb#vid_3a7c&pid_0010", 0), 0u);
        EXPECT_EQ(kindOfClass(guid), c.kind);
        // The text after the GUID and its backslash names something below the device, here a pipe,
        // and comes back in below without the backslash.
        const auto parts = parseDevicePath(path + "\\PIPE01");
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->vendorId, 0x3A7C);
        EXPECT_EQ(parts->productId, 0x0010);
        EXPECT_EQ(parts->interfaceNumber, c.interfaceNumber);
        // The serial went in as 0412ABcd: paths are written in lower case, so a serial taken from
        // one can't be compared case-sensitively with the device's own.
        EXPECT_EQ(parts->lastPart, "0412abcd");
        EXPECT_TRUE(parts->classGuid == guid);
        EXPECT_EQ(parts->below, "PIPE01");
    }
    const std::string path = devicePath(0x3A7C, 0x0010, std::nullopt, "S", classGuidOf(InterfaceKind::usbDevice));
    // In order after the empty text: another enumerator than usb, a non-hex digit in the vendor
    // id, a one-digit interface number, an empty last part, a GUID one digit short, text after the
    // GUID without a backslash, and a backslash with nothing behind it.
    const std::string notPaths[] = {
        "",
        "\\\\?\\hid#vid_3a7c&pid_0010#s#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\usb#vid_3a7x&pid_0010#s#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\usb#vid_3a7c&pid_0010&mi_2#s#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\usb#vid_3a7c&pid_0010##{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\usb#vid_3a7c&pid_0010#s#{a5dcbf10-6530-11d2-901f-00c04fb951e}",
        path + "PIPE00",
        path + "\\",
    };
    for (const std::string& text : notPaths)
        EXPECT_FALSE(parseDevicePath(text)) << text;
}

TEST(UsbNames, GuidsReadBackAsWritten)
{
    const GUID guid = classGuidOf(InterfaceKind::makerFirst);
    const auto parsed = parseGuid(emu::guidText(guid));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == guid);
    EXPECT_TRUE(parseGuid("{A5DCBF10-6530-11D2-901F-00C04FB951ED}")) << "either case";
    // One text lacks the closing brace, one has a plus sign where a dash belongs, and one ends in
    // a letter that is no hex digit.
    for (const char* text : {"", "{a5dcbf10-6530-11d2-901f-00c04fb951ed", "{a5dcbf10+6530-11d2-901f-00c04fb951ed}",
                             "{a5dcbf10-6530-11d2-901f-00c04fb951eg}"})
        EXPECT_FALSE(parseGuid(text)) << text;
}

} // namespace
