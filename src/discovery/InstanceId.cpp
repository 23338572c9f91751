// Parsing of device instance identifiers.
#include "discovery/InstanceId.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

namespace {

// Lower-cases into the caller's small buffer, or into spill when the text is longer:
// the poll parses every identifier on every tick, so the usual case allocates nothing.
template <std::size_t N>
std::string_view lowerCased(std::string_view text, std::array<char, N>& small, std::string& spill)
{
    char* out = small.data();
    if (text.size() > small.size()) {
        spill.resize(text.size());
        out = spill.data();
    }
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return {out, text.size()};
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
    // Components are separated by backslashes; only the second and third are read.
    const std::size_t first = instanceId.find('\\');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = instanceId.find('\\', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const std::size_t third = instanceId.find('\\', second + 1);
    std::array<char, 64> small{};
    std::string spill;
    const std::string_view ids = lowerCased(instanceId.substr(first + 1, second - first - 1), small, spill);
    InstanceIdFields fields;
    fields.vendorId = parseUsbIdField(ids, "vid_");
    fields.productId = parseUsbIdField(ids, "pid_");
    const std::string_view serial
        = instanceId.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    if (!(serial.size() >= 2 && serial[1] == '&'))
        fields.serial = std::string(serial);
    return fields;
}
