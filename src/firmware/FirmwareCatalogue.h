// The built-in firmware images, one per supported probe variant, and the lookup
// from an attached probe to its row.
#pragma once

#include <array>
#include <cstdint>

struct UsbDeviceInfo;

struct FirmwareImageEntry {
    const char* name;                  // display name of the variant
    std::uint32_t loadAddress;         // where the whole image, header included, is installed
    const std::uint8_t* image;         // first byte of the image (its header)
    std::uint32_t imageSize;           // header included
    const char* releaseNotes;          // not NUL-terminated within its length; null: no notes
    std::uint32_t releaseNotesLength;
    std::uint32_t reopenAfterConnect;  // tested as its low byte
};

inline constexpr std::size_t firmwareCatalogueSize = 6;
extern const std::array<FirmwareImageEntry, firmwareCatalogueSize> firmwareCatalogue;

// The row for the device's variant (its product id), or null when unsupported.
const FirmwareImageEntry* findFirmwareImage(const UsbDeviceInfo& device);
