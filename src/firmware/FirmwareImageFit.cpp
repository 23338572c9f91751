// The header checks that tie an image to a variant's place in flash.
#include "firmware/FirmwareImageFit.h"

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"

std::string firmwareImageDefect(const std::uint8_t* image, std::size_t size)
{
    const auto header = decodeFirmwareImageHeader(image, size);
    if (!header)
        return std::to_string(size) + " bytes, too short for a firmware image header";
    if (header->magic != firmwareImageMagic)
        return "not a firmware image (magic " + formatHex32(header->magic) + ")";
    const auto problems = checkFirmwareImage(image, size);
    if (!problems.empty())
        return "not a well-formed firmware image: " + describeFirmwareImageProblems(problems);
    return {};
}

std::string firmwareImageMismatch(const FirmwareImageEntry& row, const std::uint8_t* image, std::size_t size)
{
    if (std::string defect = firmwareImageDefect(image, size); !defect.empty())
        return defect;
    const FirmwareImageHeader header = *decodeFirmwareImageHeader(image, size);
    const auto own = decodeFirmwareImageHeader(row.image, row.imageSize);
    if (!own)
        return std::string("the catalogue holds no valid image for ") + row.name;
    if (header.headerLength != own->headerLength)
        return "its header is " + formatHexShort(header.headerLength) + " bytes long; the variant's images have " +
               formatHexShort(own->headerLength);
    // Refused here, before anything is erased: the loader would take the erase of what
    // is there and fail only at the first sector beyond its flash.
    if (size > firmwareFlashSize(row))
        return std::to_string(size) + " bytes do not fit the variant's flash of " +
               std::to_string(firmwareFlashSize(row)) + " bytes from " + formatHex32(row.loadAddress);
    const std::uint64_t end = std::uint64_t{row.loadAddress} + size;
    if (end > 0x1'0000'0000u)
        return std::to_string(size) + " bytes do not fit above the load address " + formatHex32(row.loadAddress);
    if (header.headerLength != firmwareExtendedHeaderLength)
        return {};

    // Installed at the load address, the start-up code must lie in the image's own
    // payload, and be of the instruction set the variant's processor runs.
    const std::uint32_t code = header.startAddress & ~1u;
    const std::uint32_t payloadStart = row.loadAddress + header.headerLength;
    const auto last = static_cast<std::uint32_t>(end - 1);
    if (code < payloadStart || code > last)
        return "start address " + formatHex32(header.startAddress) + " lies outside its payload once installed at " +
               formatHex32(row.loadAddress) + " (" + formatHex32(payloadStart) + "-" + formatHex32(last) + ")";
    const bool thumb = (own->startAddress & 1u) != 0;
    if (((header.startAddress & 1u) != 0) != thumb)
        return "start address " + formatHex32(header.startAddress) + (thumb ? " lacks" : " has") +
               " the Thumb bit (bit 0) " + (thumb ? "that the variant's own image has" : "that the variant's own image lacks");
    return {};
}
