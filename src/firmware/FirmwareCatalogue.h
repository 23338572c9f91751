// The built-in firmware images, one per supported probe variant, and the lookup
// from an attached probe to its row.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/BuiltinImageCount.h"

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

// One row per image of tools/images/images.manifest, in its order.
inline constexpr std::size_t firmwareCatalogueSize = builtinImageCount;
extern const std::array<FirmwareImageEntry, firmwareCatalogueSize> firmwareCatalogue;

// The row for the device's variant (its product id), or null when unsupported.
const FirmwareImageEntry* findFirmwareImage(const UsbDeviceInfo& device);

// A variant the catalogue carries: the product id its probes report, a serial number of
// its own that findFirmwareImage accepts for it, and its row.
struct CatalogueVariant {
    std::uint16_t productId;
    std::string serial;
    const FirmwareImageEntry* row;
};

// Every variant the catalogue carries, by product id, as findFirmwareImage decides:
// the one list of variants for whatever goes through each of them (the simulated
// probes, the tests, the fuzz corpus, the benchmarks). Each row is one variant's.
const std::vector<CatalogueVariant>& catalogueVariants();

// The flash of a row's probes from its load address on, which the whole image, header
// included, must fit: the built-in image rounded up to whole 64 KiB blocks, the unit the
// variants' flash comes in. A simulated probe has this flash unless it states its own.
inline constexpr std::uint32_t firmwareFlashBlockSize = 0x10000;
std::uint32_t firmwareFlashSize(const FirmwareImageEntry& row);

// The largest flash of any row: no firmware image for any probe can be larger, so an
// image file beyond it is refused before it is read.
std::uint32_t largestFirmwareFlashSize();
