// What the simulation knows of a probe variant: its catalogue row, flash layout and
// transport, and the firmware images a bench can put into its flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/FirmwareCatalogue.h"
#include "sim/ProbeSpec.h"

namespace sim {

struct Variant {
    std::uint16_t productId = 0;
    std::string name;                          // the catalogue's name, or "Unknown variant"
    const FirmwareImageEntry* row = nullptr;   // null for variants the updater does not carry
    std::uint32_t loadAddress = 0x2000;        // where the flash begins: sector 0 (see Timing::sectorSize)
    // The flash from loadAddress on, as this probe states it: ProbeSpec::flashSize, or by
    // default defaultFlashSize, the figure the fit check behind --image holds images to.
    std::uint32_t flashSize = 0x10000;
    // Reached through an FTDI chip rather than the maker's kernel driver's pipes, as the
    // link selection has it for the product id (dataLinkTransport).
    bool ftdiChip = false;

    // The variant of a product id, the catalogue's variants (catalogueVariants) with
    // their row; a stated flash size replaces the default.
    static Variant forProductId(std::uint16_t productId, std::uint32_t sectorSize,
                                std::optional<std::uint32_t> statedFlashSize = std::nullopt);
};

// The flash a probe of the row's variant has unless it states its own: the catalogue's
// (firmwareFlashSize), in whole sectors where a sector is larger than its blocks; 64 KiB
// for a variant without a row.
std::uint32_t defaultFlashSize(const FirmwareImageEntry* row, std::uint32_t sectorSize);

// The image for a firmware choice; empty for Firmware::none or a variant without a row.
std::vector<std::uint8_t> firmwareImage(const Variant& variant, Firmware firmware);

// Parses a variant name ("Quorvane Granite", "granite", case-insensitive) or a number.
// Returns false when it names nothing. A name two variants share ("Quorvane Flint")
// means the one with the lower product id.
bool parseVariant(const std::string& text, std::uint16_t& productId);

} // namespace sim
