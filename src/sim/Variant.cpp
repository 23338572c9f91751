// Variant layout and the images of the simulated firmware choices.
#include "sim/Variant.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/DataLinkFactory.h"
#include "loader/Crc32.h"

namespace sim {

namespace {

// Resolves a product id or typed text to a probe variant, and builds the firmware image that goes
// with a firmware choice. forProductId looks the id up in the catalogue and leaves row null when
// it is not there; firmwareImage then returns nothing and defaultFlashSize falls back to 0x10000.
// Images are copied out of the catalogue before they are aged or corrupted, so the catalogue's
// bytes stay unchanged. parseVariant yields only a product id, and one given as a number need not
// be in the catalogue.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The image with its version stepped back and a slightly different payload whose CRC
// the header carries again: what a probe shipped with a while ago.
void makeOlder(std::vector<std::uint8_t>& image)
{
    auto header = decodeFirmwareImageHeader(image.data(), image.size());
    if (!header || header->headerLength >= image.size())
        return;
    // Version 2.3 becomes 2.2 and 2.0 becomes 1.9; 0.0 stays, though its payload still changes.
    if (header->versionMinor > 0) {
        --header->versionMinor;
    } else if (header->versionMajor > 0) {
        --header->versionMajor;
        header->versionMinor = 9;
    }
    // Change the last payload bytes so that old and new flash contents differ.
    const std::size_t tail = std::min<std::size_t>(16, image.size() - header->headerLength);
    // The tail is no longer than the payload, so the header is not touched, and XOR with a nonzero
    // value changes every byte it meets.
    for (std::size_t i = image.size() - tail; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(image[i] ^ 0x5A);
    // This has to follow the payload change, or the header would carry the CRC of the old bytes.
    header->payloadCrc = loaderCrc32(image.data() + header->headerLength,
                                     static_cast<std::uint32_t>(image.size() - header->headerLength));
    const std::vector<std::uint8_t> bytes = encodeFirmwareImageHeader(*header);
    std::copy(bytes.begin(), bytes.end(), image.begin());
}

} // namespace

std::uint32_t defaultFlashSize(const FirmwareImageEntry* row, std::uint32_t sectorSize)
{
    if (row == nullptr)
        return 0x10000;
    const std::uint64_t flash = firmwareFlashSize(*row);
    // A sector size of 0 counts as 1, which avoids a division by zero.
    const std::uint64_t sector = std::max<std::uint32_t>(sectorSize, 1);
    // Rounds up to whole sectors: 0x1100 bytes with sectors of 0x1000 give 0x20FF / 0x1000 = 2
    // sectors, 0x2000 bytes. The 64-bit sum and the cap keep a large size from wrapping to a small
    // one.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((flash + sector - 1) / sector * sector, 0xFFFFFFFFu));
}

Variant Variant::forProductId(std::uint16_t productId, std::uint32_t sectorSize,
                              std::optional<std::uint32_t> statedFlashSize)
{
    Variant variant;
    variant.productId = productId;
    variant.ftdiChip = dataLinkTransport(productId) == DataLinkTransport::ftdiChip;
    const std::vector<CatalogueVariant>& carried = catalogueVariants();
    const auto found = std::find_if(carried.begin(), carried.end(),
                                    [productId](const CatalogueVariant& v) { return v.productId == productId; });
    variant.row = found == carried.end() ? nullptr : found->row;
    variant.name = variant.row ? variant.row->name : "Unknown variant";
    if (variant.row)
        variant.loadAddress = variant.row->loadAddress;
    // A stated size is taken as it is, without rounding to sectors.
    variant.flashSize = statedFlashSize.value_or(defaultFlashSize(variant.row, sectorSize));
    return variant;
}

std::vector<std::uint8_t> firmwareImage(const Variant& variant, Firmware firmware)
{
    if (firmware == Firmware::none || variant.row == nullptr)
        return {};
    std::vector<std::uint8_t> image(variant.row->image, variant.row->image + variant.row->imageSize);
    // An older image gets a matching CRC, while a corrupt one has its middle byte inverted and its
    // header left as it was. Images of 0x48 bytes or fewer are not corrupted.
    if (firmware == Firmware::older)
        makeOlder(image);
    else if (firmware == Firmware::corrupt && image.size() > 0x48)
        image[image.size() / 2] = static_cast<std::uint8_t>(image[image.size() / 2] ^ 0xFF);
    return image;
}

bool parseVariant(const std::string& text, std::uint16_t& productId)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Text that
    // is not a number to its end is tried as a name.
    const unsigned long number = std::strtoul(text.c_str(), &end, 0);
    if (end && *end == '\0') {
        if (number > 0xFFFF)
            return false;
        productId = static_cast<std::uint16_t>(number);
        return true;
    }
    std::string wanted = lower(text);
    if (wanted.rfind("quorvane ", 0) != 0)
        wanted = "quorvane " + wanted;
    // By product id: of two variants with one name, the first.
    for (const CatalogueVariant& candidate : catalogueVariants()) {
        if (lower(candidate.row->name) == wanted) {
            productId = candidate.productId;
            return true;
        }
    }
    return false;
}

} // namespace sim
