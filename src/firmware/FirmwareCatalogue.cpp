// The catalogue rows over the generated image data, and the variant lookup.
#include "firmware/FirmwareCatalogue.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/BuiltinFirmwareData.h"

namespace {

// The generated data must be the images this catalogue was laid out for.
static_assert(builtinBasaltImageSize == 0x1B718);
static_assert(builtinFlintImageSize == 0x9104);
static_assert(builtinGraniteImageSize == 0x55710);
static_assert(builtinMarbleImageSize == 0xB5E0);
static_assert(builtinFlintBImageSize == 0xB9C0);
static_assert(builtinSlateImageSize == 0x3D34);
static_assert(builtinBasaltNotesLength == 1802);
static_assert(builtinFlintNotesLength == 1447);
static_assert(builtinGraniteNotesLength == 761);
static_assert(builtinCortexMNotesLength == 570);
static_assert(builtinSlateNotesLength == 586);

constexpr const char* flintName = "Quorvane Flint";

// Flint probes below this serial number carry hardware the built-in image does not drive.
constexpr std::string_view firstSupportedFlintSerial = "04020000";

// Text comparison as unsigned Latin-1 characters; a proper prefix is the lesser.
bool serialAtLeast(std::string_view serial, std::string_view minimum)
{
    const std::size_t common = serial.size() < minimum.size() ? serial.size() : minimum.size();
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(serial[i]);
        const auto b = static_cast<unsigned char>(minimum[i]);
        if (a != b)
            return a > b;
    }
    return serial.size() >= minimum.size();
}

// One row per image of the manifest, in its order; a row missing or too many stops the build.
constexpr auto catalogueRows = std::to_array<FirmwareImageEntry>({
    {"Quorvane Basalt", 0x00002000u, builtinBasaltImage, builtinBasaltImageSize,
     builtinBasaltNotes, builtinBasaltNotesLength, 0},
    {flintName, 0x00006000u, builtinFlintImage, builtinFlintImageSize,
     builtinFlintNotes, builtinFlintNotesLength, 1},
    {"Quorvane Granite", 0x00006000u, builtinGraniteImage, builtinGraniteImageSize,
     builtinGraniteNotes, builtinGraniteNotesLength, 1},
    {"Quorvane Marble", 0x08008000u, builtinMarbleImage, builtinMarbleImageSize,
     builtinCortexMNotes, builtinCortexMNotesLength, 1},
    {flintName, 0x08008000u, builtinFlintBImage, builtinFlintBImageSize,
     builtinCortexMNotes, builtinCortexMNotesLength, 1},
    {"Quorvane Slate", 0x00002000u, builtinSlateImage, builtinSlateImageSize,
     builtinSlateNotes, builtinSlateNotesLength, 0},
});
static_assert(catalogueRows.size() == firmwareCatalogueSize, "one catalogue row per image of images.manifest");

} // namespace

const std::array<FirmwareImageEntry, firmwareCatalogueSize> firmwareCatalogue = catalogueRows;

const FirmwareImageEntry* findFirmwareImage(const UsbDeviceInfo& device)
{
    switch (device.productId) {
    case 3:
        return &firmwareCatalogue[0];
    case 4:
        return serialAtLeast(device.serial, firstSupportedFlintSerial) ? &firmwareCatalogue[1] : nullptr;
    case 5:
        return &firmwareCatalogue[5];
    case 6:
        return &firmwareCatalogue[3];
    case 7:
        return &firmwareCatalogue[4];
    case 16:
        return &firmwareCatalogue[2];
    default:
        return nullptr;
    }
}

std::uint32_t firmwareFlashSize(const FirmwareImageEntry& row)
{
    const std::uint64_t blocks = (std::uint64_t{row.imageSize} + firmwareFlashBlockSize - 1) / firmwareFlashBlockSize;
    return static_cast<std::uint32_t>(blocks * firmwareFlashBlockSize);
}

std::uint32_t largestFirmwareFlashSize()
{
    std::uint32_t largest = 0;
    for (const FirmwareImageEntry& row : firmwareCatalogue)
        largest = std::max(largest, firmwareFlashSize(row));
    return largest;
}

const std::vector<CatalogueVariant>& catalogueVariants()
{
    static const std::vector<CatalogueVariant> variants = [] {
        std::vector<CatalogueVariant> found;
        UsbDeviceInfo device;
        for (unsigned id = 0; id <= 0xFFFF; ++id) {
            // A serial number of the kind probes carry, unique to the product id and above
            // every first supported serial number the lookup knows.
            char serial[9];
            std::snprintf(serial, sizeof serial, "99%04X01", id);
            device.productId = static_cast<std::uint16_t>(id);
            device.serial = serial;
            if (const FirmwareImageEntry* row = findFirmwareImage(device))
                found.push_back({device.productId, device.serial, row});
        }
        return found;
    }();
    return variants;
}
