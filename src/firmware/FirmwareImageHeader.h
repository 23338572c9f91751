// The header in front of every firmware image: layout, decoding, checks and image building.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t firmwareImageMagic = 0xCAFEF00Du;
inline constexpr std::uint32_t firmwareImageFormatVersion = 1;
inline constexpr std::uint32_t firmwareBasicHeaderLength = 0x40;
inline constexpr std::uint32_t firmwareExtendedHeaderLength = 0x48;
inline constexpr std::size_t firmwareVersionTextSize = 40;

// Field offsets within the header; all fields little-endian.
namespace firmwareHeaderOffset {
inline constexpr std::size_t magic = 0x00;
inline constexpr std::size_t headerLength = 0x04;
inline constexpr std::size_t payloadLength = 0x08;
inline constexpr std::size_t payloadCrc = 0x0C;
inline constexpr std::size_t formatVersion = 0x10;
inline constexpr std::size_t versionMajor = 0x14;
inline constexpr std::size_t versionMinor = 0x16;
inline constexpr std::size_t versionText = 0x18;
inline constexpr std::size_t startAddress = 0x40;
inline constexpr std::size_t extensionReserved = 0x44;
} // namespace firmwareHeaderOffset

static_assert(firmwareHeaderOffset::versionText + firmwareVersionTextSize == firmwareBasicHeaderLength);
static_assert(firmwareHeaderOffset::extensionReserved + 4 == firmwareExtendedHeaderLength);

struct FirmwareImageHeader {
    std::uint32_t magic = 0;
    std::uint32_t headerLength = 0;
    std::uint32_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
    std::uint32_t formatVersion = 0;
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::array<char, firmwareVersionTextSize> versionText{}; // NUL-terminated within the field when well-formed
    // The 0x48 form only: start-up code address (bit 0 set for Thumb) and a zero word.
    std::uint32_t startAddress = 0;
    std::uint32_t extensionReserved = 0;

    friend bool operator==(const FirmwareImageHeader&, const FirmwareImageHeader&) = default;
};

// Decodes the header at the start of `size` bytes. Null when fewer than 0x40 bytes are
// given. The extension is decoded only when `headerLength` says 0x48 and the bytes are
// there; otherwise it stays zero. Never reads outside [data, data + size).
std::optional<FirmwareImageHeader> decodeFirmwareImageHeader(const std::uint8_t* data, std::size_t size);

// The header's bytes: 0x48 of them when `headerLength` is 0x48, otherwise 0x40.
std::vector<std::uint8_t> encodeFirmwareImageHeader(const FirmwareImageHeader& header);

// The device page's test: at least 64 bytes whose first four read the magic.
bool isAcceptedFirmwareImage(const std::uint8_t* image, std::size_t size);

// The build text of a 40-byte field: up to its first NUL, never beyond the field.
std::string firmwareVersionText(const char* field, std::size_t fieldSize);

// "major.minor - text", the way installed and built-in versions are shown.
std::string formatFirmwareVersion(std::uint16_t major, std::uint16_t minor, const char* textField,
                                  std::size_t fieldSize);
std::string firmwareVersionDisplayText(const FirmwareImageHeader& header);

// Header fields as people read them: "0x0800856B" (eight digits) and "0x48" (no more
// digits than needed).
std::string formatHex32(std::uint32_t value);
std::string formatHexShort(std::uint32_t value);

// What can be wrong with an image, as found by checkFirmwareImage.
enum class FirmwareImageProblem {
    tooShort,               // fewer bytes than a basic header
    badMagic,
    badHeaderLength,        // neither 0x40 nor 0x48
    sizeMismatch,           // headerLength + payloadLength differs from the image's size
    payloadCrcMismatch,
    versionTextUnterminated // no NUL within the 40-byte build text
};

const char* describeFirmwareImageProblem(FirmwareImageProblem problem);
// Every problem's description, joined by "; ".
std::string describeFirmwareImageProblems(const std::vector<FirmwareImageProblem>& problems);

// Every invariant of a well-formed image; empty when the image is well-formed.
std::vector<FirmwareImageProblem> checkFirmwareImage(const std::uint8_t* image, std::size_t size);

// What goes into a new image's header besides the payload-derived fields.
struct FirmwareImageOptions {
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::string versionText;                          // at most 39 characters
    std::uint32_t headerLength = firmwareBasicHeaderLength;
    std::uint32_t startAddress = 0;                   // the 0x48 form only
    std::uint8_t textFiller = 0;                      // bytes after the text's NUL
};

// Header plus payload, with the payload's length and CRC filled in. Throws HException
// for a header length other than 0x40/0x48, a build text that leaves no room for its
// NUL, a start address on a 0x40 header, or a payload too large for the format.
std::vector<std::uint8_t> buildFirmwareImage(const FirmwareImageOptions& options,
                                             const std::uint8_t* payload, std::size_t payloadSize);

// A copy of a well-formed image carrying another version and build text (same payload,
// header form, start address and filler). Lets a simulated probe hold "older" firmware.
// Throws HException when the image is not well-formed or the text does not fit.
std::vector<std::uint8_t> withFirmwareVersion(const std::uint8_t* image, std::size_t size,
                                              std::uint16_t versionMajor, std::uint16_t versionMinor,
                                              std::string_view versionText);
