// The strings the kernel keeps in sysfs, as the libusb provider takes them: the
// directory a device's place names, and an attribute's UTF-8 back to the units of the
// string descriptor it came from, however damaged.
#include <gtest/gtest.h>

#include "platform/linux/SysfsStrings.h"
#include "platform/linux/UsbDescription.h"
#include "platform/linux/UsbNames.h"

namespace {

using namespace usbhost;

TEST(SysfsStrings, APlaceNamesItsDirectoryAsTheKernelDoes)
{
    EXPECT_EQ(sysfsDeviceName(3, {}), "usb3");
    EXPECT_EQ(sysfsDeviceName(3, {5}), "3-5");
    EXPECT_EQ(sysfsDeviceName(1, {1, 4, 12}), "1-1.4.12");
}

TEST(SysfsStrings, AttributeTextBecomesTheDescriptorsUnits)
{
    struct Case {
        const char* name;
        std::string value;
        std::u16string text;
    };
    const Case cases[] = {
        {"ASCII with the kernel's newline", "0412ABCD\n", u"0412ABCD"},
        {"no newline", "Quorvane", u"Quorvane"},
        {"only the last newline goes", "a\n\n", u"a\n"},
        {"two- and three-byte sequences", "\xC3\xA9\xE4\xB8\xAD\n", u"\u00e9\u4e2d"},
        {"beyond the first plane: a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"a sequence cut short", "a\xE4\xB8", u"a\uFFFD\uFFFD"},
        {"an overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sysfsText(c.value), c.text) << c.name;
}

TEST(SysfsStrings, ASerialFromSysfsObeysTheSameRulesAsOneFromTheDevice)
{
    EXPECT_EQ(instanceSerial(sysfsText("0412ABCD\n")), "0412ABCD");
    EXPECT_EQ(instanceSerial(sysfsText("04\xC3\xA9\n")), std::nullopt);
    EXPECT_EQ(instanceSerial(sysfsText("04#12\n")), std::nullopt);
    EXPECT_EQ(narrowText(sysfsText("Caf\xC3\xA9 \xF0\x9F\x98\x80\n")), "Caf? ??");
}

} // namespace
