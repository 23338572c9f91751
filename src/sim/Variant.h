// What the simulation knows of a probe variant: its catalogue row, flash layout and
// chip, and the firmware images a bench can put into its flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/FirmwareCatalogue.h"
#include "sim/ProbeSpec.h"

namespace sim {

struct Variant {
    std::uint16_t productId = 0;
    std::string name;                          // the catalogue's name, or "Unknown variant"
    const FirmwareImageEntry* row = nullptr;   // null for variants the updater does not carry
    std::uint32_t loadAddress = 0x2000;
    std::uint32_t flashSize = 0x10000;         // from loadAddress on
    bool ftdiChip = false;                     // variants 3 and 5 reach the host through an FTDI chip

    static Variant forProductId(std::uint16_t productId, std::uint32_t sectorSize);
};

// The image for a firmware choice; empty for Firmware::none or a variant without a row.
std::vector<std::uint8_t> firmwareImage(const Variant& variant, Firmware firmware);

// Parses a variant name ("Quorvane Granite", "granite", case-insensitive) or a number.
// Returns false when it names nothing. "Quorvane Flint" is product id 4.
bool parseVariant(const std::string& text, std::uint16_t& productId);

} // namespace sim
