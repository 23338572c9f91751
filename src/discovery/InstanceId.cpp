// Parsing of device instance identifiers.
#include "discovery/InstanceId.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

std::vector<std::string_view> splitAtBackslash(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\\', start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string lowerCased(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::uint16_t parseUsbIdField(std::string_view lowerComponent, std::string_view prefix)
{
    constexpr std::size_t digits = 4;
    const std::size_t at = lowerComponent.find(prefix);
    if (at == std::string_view::npos || lowerComponent.size() - at < prefix.size() + digits)
        return 0;
    std::array<char, digits + 1> field{};
    lowerComponent.copy(field.data(), digits, at + prefix.size());
    // strtoul's own reading (stops at the first non-hex character, as in "12&p").
    return static_cast<std::uint16_t>(std::strtoul(field.data(), nullptr, 16) & 0xFFFFu);
}

std::optional<InstanceIdFields> parseInstanceId(std::string_view instanceId)
{
    const std::vector<std::string_view> parts = splitAtBackslash(instanceId);
    if (parts.size() < 3)
        return std::nullopt;
    const std::string ids = lowerCased(parts[1]);
    InstanceIdFields fields;
    fields.vendorId = parseUsbIdField(ids, "vid_");
    fields.productId = parseUsbIdField(ids, "pid_");
    const std::string_view serial = parts[2];
    if (!(serial.size() >= 2 && serial[1] == '&'))
        fields.serial = std::string(serial);
    return fields;
}
