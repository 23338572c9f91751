// Reading the strings the kernel keeps in sysfs for a USB device.
#include "platform/linux/SysfsStrings.h"

#include <fstream>
#include <iterator>

namespace usbhost {

namespace {

// Finds a USB device's sysfs directory from its bus and port path and turns the UTF-8 strings kept
// there into UTF-16. readSysfsStrings first checks that the directory still belongs to the
// expected bus and address, and only then reads the three texts, each of which may be absent
// without affecting the others. The file helpers report a failed read as an empty optional, which
// the identity check treats as a mismatch.
constexpr const char* devicesDirectory = "/sys/bus/usb/devices/";
// A sysfs attribute is one page; a string descriptor's text is far shorter.
constexpr std::size_t longestAttribute = 4096;
constexpr char16_t replacement = 0xFFFD;

std::optional<std::string> attribute(const std::string& directory, const char* name)
{
    std::ifstream in(directory + name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string value(longestAttribute, '\0');
    in.read(value.data(), static_cast<std::streamsize>(value.size()));
    value.resize(static_cast<std::size_t>(in.gcount()));
    // A value shorter than the buffer sets the end-of-file and fail bits, so only bad() marks a
    // real read error.
    if (in.bad())
        return std::nullopt;
    return value;
}

std::optional<std::u16string> textAttribute(const std::string& directory, const char* name)
{
    const std::optional<std::string> value = attribute(directory, name);
    return value ? std::optional<std::u16string>(sysfsText(*value)) : std::nullopt;
}

std::optional<long> numberAttribute(const std::string& directory, const char* name)
{
    const std::optional<std::string> value = attribute(directory, name);
    if (!value || value->empty())
        return std::nullopt;
    long number = 0;
    for (char c : *value) {
        if (c == '\n')
            break;
        // Checking number before it grows keeps the result at 1000009 or less, so the
        // multiplication cannot overflow a 32-bit long.
        if (c < '0' || c > '9' || number > 100000)
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

} // namespace

std::string sysfsDeviceName(int bus, const std::vector<std::uint8_t>& ports)
{
    if (ports.empty())
        return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i)
        name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    return name;
}

std::u16string sysfsText(std::string_view value)
{
    if (!value.empty() && value.back() == '\n')
        value.remove_suffix(1);
    std::u16string text;
    std::size_t i = 0;
    while (i < value.size()) {
        // A continuation byte or one from 0xF8 up cannot lead a sequence and gets -1.
        const auto lead = static_cast<unsigned char>(value[i]);
        // The bytes that follow the lead byte, and the lead byte's share of the bits.
        const int extra = lead < 0x80               ? 0
                          : (lead & 0xE0) == 0xC0 ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        // Masks off the length marker: for three bytes 0x7F >> 3 is 0x0F, so 0xE2 contributes 2.
        std::uint32_t point = lead & (0x7Fu >> (extra > 0 ? extra + 1 : 0));
        // The whole sequence must lie inside value before the loop reads its following bytes.
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < value.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(value[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3Fu);
        }
        // The least code point each length may encode, which rejects overlong forms: C0 80 decodes
        // to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (valid && extra > 0)
            valid = point >= smallest[extra] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
        // Only one byte is skipped, so decoding resumes at the very next one: E2 41 gives U+FFFD
        // and then "A".
        if (!valid) {
            text.push_back(replacement);
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D
        // and DE00.
        if (point >= 0x10000) {
            text.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(point));
        }
    }
    return text;
}

std::optional<SysfsStrings> readSysfsStrings(int bus, const std::vector<std::uint8_t>& ports, int address)
{
    const std::string directory = devicesDirectory + sysfsDeviceName(bus, ports) + "/";
    // An empty optional also differs from the number, so a missing or malformed attribute ends
    // here as well.
    if (numberAttribute(directory, "busnum") != bus || numberAttribute(directory, "devnum") != address)
        return std::nullopt;
    SysfsStrings strings;
    strings.manufacturer = textAttribute(directory, "manufacturer");
    strings.product = textAttribute(directory, "product");
    strings.serial = textAttribute(directory, "serial");
    return strings;
}

} // namespace usbhost
