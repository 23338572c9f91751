// Instance identifiers and device paths in Windows' form for devices found through libusb.
#include "platform/linux/UsbNames.h"

#include <cctype>
#include <cstdio>

#include "BuildConstants.h"
#include "platform/HexText.h"
#include "platform/emulated/DeviceProvider.h"

namespace usbhost {

namespace {

// Builds Windows-style instance identifiers and device interface paths from ids, serials and bus
// positions, and parses such a path back into its parts. Writing and parsing share the prefix and
// class GUIDs declared here, so changing a path's form means changing devicePath and
// parseDevicePath together. A usable serial passes through instanceSerial, while
// locationInstancePart makes up a last part from the device's place; either text can then go into
// instanceId and devicePath. Parsing runs left to right over a lower-cased copy, and the first
// piece that does not fit ends it with an empty result. No state is kept between calls.
constexpr GUID usbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID makerFirstClass = {QUORVANE_INTERFACE_GUID_1_INIT};
constexpr GUID makerSecondClass = {QUORVANE_INTERFACE_GUID_2_INIT};

constexpr std::string_view pathPrefix = "\\\\?\\usb#";

// Changes bytes in place and so keeps the length, which parseDevicePath relies on to find a
// position again in the caller's text.
std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, and paths
    // can hold bytes above 0x7F.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Exactly `size` lower-case hexadecimal digits.
std::optional<std::uint32_t> hexNumber(std::string_view text, std::size_t size)
{
    // Callers ask for at most eight digits, which just fill 32 bits, so the sum below cannot
    // overflow.
    if (text.size() != size)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hextext::digitValue(c);
        if (digit < 0)
            return std::nullopt;
        // "3a7c" grows as 3, 58, 935, 14972, which is 0x3A7C.
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// "vid_3a7c&pid_0010" or "vid_3a7c&pid_0010&mi_02", lower case.
bool parseIds(std::string_view ids, DevicePathParts& parts)
{
    // 17 is "vid_", four digits, "&pid_" and four digits. Testing the size first keeps the later
    // substr calls in range, as substr throws when it starts past the end.
    if (ids.size() < 17 || ids.substr(0, 4) != "vid_" || ids.substr(8, 5) != "&pid_")
        return false;
    const auto vendor = hexNumber(ids.substr(4, 4), 4);
    const auto product = hexNumber(ids.substr(13, 4), 4);
    if (!vendor || !product)
        return false;
    // Four hexadecimal digits fit 16 bits, so the casts lose nothing. parts is filled before the
    // tail is checked, so after a false result its contents must not be used.
    parts.vendorId = static_cast<std::uint16_t>(*vendor);
    parts.productId = static_cast<std::uint16_t>(*product);
    const std::string_view rest = ids.substr(17);
    if (rest.empty())
        return true;
    if (rest.size() != 6 || rest.substr(0, 4) != "&mi_" || !std::isdigit(static_cast<unsigned char>(rest[4])) ||
        !std::isdigit(static_cast<unsigned char>(rest[5])))
        return false;
    // Decimal, unlike the two ids: "&mi_02" gives 2 and "&mi_10" gives ten.
    parts.interfaceNumber = (rest[4] - '0') * 10 + (rest[5] - '0');
    return true;
}

} // namespace

// The reference is to a constant of static storage, so callers may keep it.
const GUID& classGuidOf(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::usbDevice: return usbDeviceClass;
    case InterfaceKind::makerFirst: return makerFirstClass;
    case InterfaceKind::makerSecond: return makerSecondClass;
    }
    // Reached only by a value that is none of the enumerators; without it the function would end
    // without returning.
    return usbDeviceClass;
}

std::optional<InterfaceKind> kindOfClass(const GUID& classGuid)
{
    // Compares against classGuidOf, so both directions use one mapping. A new kind must be added
    // to this list as well as to the switch.
    for (InterfaceKind kind : {InterfaceKind::usbDevice, InterfaceKind::makerFirst, InterfaceKind::makerSecond})
        if (classGuid == classGuidOf(kind))
            return kind;
    return std::nullopt;
}

std::optional<std::string> instanceSerial(const std::u16string& serialString)
{
    if (serialString.empty() || serialString.size() > longestInstanceSerial)
        return std::nullopt;
    std::string serial;
    for (char16_t unit : serialString) {
        // One bad unit refuses the whole serial. A '#' would end the last part early in
        // parseDevicePath, and the range test leaves only ASCII, so the narrowing cast below is
        // exact.
        if (unit <= 0x20 || unit >= 0x7F || unit == u'\\' || unit == u'/' || unit == u'#' || unit == u'&' ||
            unit == u',')
            return std::nullopt;
        serial.push_back(static_cast<char>(unit));
    }
    return serial;
}

std::string locationInstancePart(int bus, const std::vector<std::uint8_t>& ports)
{
    // FNV-1a over the hub's place: the bus and every port but the last.
    std::uint32_t hash = 2166136261u;
    // Only the low byte is mixed in, and the multiplication wraps modulo 2^32, as the hash needs.
    const auto mix = [&hash](std::uint32_t byte) {
        hash ^= byte & 0xFF;
        hash *= 16777619u;
    };
    mix(static_cast<std::uint32_t>(bus));
    // Written as i + 1 < size because size() - 1 would wrap round for an empty list. Ports {2, 4}
    // mix in only the 2, so devices on one hub share a hash and differ in the port at the end.
    for (std::size_t i = 0; i + 1 < ports.size(); ++i)
        mix(ports[i]);
    char text[32];
    // Ports {2, 4} give "2&", eight hash digits, then "&0&4". The remainder keeps the first number
    // to one digit; an empty list gives 0 for both the count and the port.
    std::snprintf(text, sizeof text, "%u&%08X&0&%u", static_cast<unsigned>(ports.size() % 10), hash,
                  ports.empty() ? 0u : static_cast<unsigned>(ports.back()));
    return text;
}

std::string instanceId(std::uint16_t vendorId, std::uint16_t productId, const std::string& lastPart)
{
    // The text made here is 22 characters; with a serial of 77 and the final NUL that makes
    // exactly 100 bytes.
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", vendorId, productId);
    return ids + lastPart;
}

std::string devicePath(std::uint16_t vendorId, std::uint16_t productId, std::optional<int> interfaceNumber,
                       const std::string& lastPart, const GUID& classGuid)
{
    char ids[40];
    // The remainder keeps the number within the two digits parseIds accepts.
    if (interfaceNumber)
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02d", vendorId, productId, *interfaceNumber % 100);
    else
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendorId, productId);
    return std::string(pathPrefix) + ids + "#" + lower(lastPart) + "#" + emu::guidText(classGuid);
}

std::optional<DevicePathParts> parseDevicePath(std::string_view path)
{
    // rest is a view into this copy, so text must live as long as rest is used.
    const std::string text = lower(path);
    std::string_view rest = text;
    if (rest.substr(0, pathPrefix.size()) != pathPrefix)
        return std::nullopt;
    rest.remove_prefix(pathPrefix.size());
    DevicePathParts parts;
    const std::size_t idsEnd = rest.find('#');
    if (idsEnd == std::string_view::npos || !parseIds(rest.substr(0, idsEnd), parts))
        return std::nullopt;
    rest.remove_prefix(idsEnd + 1);
    // An empty last part is refused, since it would name no device.
    const std::size_t lastEnd = rest.find('#');
    if (lastEnd == std::string_view::npos || lastEnd == 0)
        return std::nullopt;
    parts.lastPart = std::string(rest.substr(0, lastEnd));
    rest.remove_prefix(lastEnd + 1);
    const std::size_t guidEnd = rest.find('}');
    if (guidEnd == std::string_view::npos)
        return std::nullopt;
    const auto guid = parseGuid(rest.substr(0, guidEnd + 1));
    if (!guid)
        return std::nullopt;
    parts.classGuid = *guid;
    rest.remove_prefix(guidEnd + 1);
    // Only a backslash with something after it may follow the GUID, so a path ending in "}\" is
    // refused. For "\pipe00" rest has 7 characters, and the copy starts 6 from the end of path, at
    // the P of "PIPE00".
    if (!rest.empty()) {
        if (rest.front() != '\\' || rest.size() == 1)
            return std::nullopt;
        // The rest is the caller's own, in the case it was given.
        parts.below = std::string(path.substr(path.size() - rest.size() + 1));
    }
    return parts;
}

std::optional<GUID> parseGuid(std::string_view text)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return std::nullopt;
    // Lowered here too because parseGuid can be called directly with upper-case text, and
    // hexNumber is meant for lower case.
    const std::string digits = lower(text);
    const std::string_view d = digits;
    const auto data1 = hexNumber(d.substr(1, 8), 8);
    const auto data2 = hexNumber(d.substr(10, 4), 4);
    const auto data3 = hexNumber(d.substr(15, 4), 4);
    if (!data1 || !data2 || !data3)
        return std::nullopt;
    GUID guid{};
    guid.Data1 = *data1;
    guid.Data2 = static_cast<std::uint16_t>(*data2);
    guid.Data3 = static_cast<std::uint16_t>(*data3);
    // The last eight bytes: two after the third dash, six after the fourth.
    constexpr std::size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // For "{7c1b6e2a-58d3-4f0b-9a61-2e4d8c3f1a01}" the first byte is 0x9a, from position 20, and
    // the third 0x2e, from position 25.
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = hexNumber(d.substr(byteAt[i], 2), 2);
        if (!byte)
            return std::nullopt;
        guid.Data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return guid;
}

std::string locationText(int bus, int address)
{
    return "USB bus " + std::to_string(bus) + " device " + std::to_string(address);
}

} // namespace usbhost
