// Firmware image header: explicit little-endian decoding, the invariant checks and image building.
#include "firmware/FirmwareImageHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"

namespace {

// Exactly two values pass, so a length in between such as 0x44 is refused. Code that has passed
// this test may use the length as the payload's offset.
bool validHeaderLength(std::uint32_t length)
{
    return length == firmwareBasicHeaderLength || length == firmwareExtendedHeaderLength;
}

bool hasNul(const std::array<char, firmwareVersionTextSize>& text)
{
    return std::find(text.begin(), text.end(), '\0') != text.end();
}

} // namespace

// Decodes without judging: a wrong magic or an odd header length still yields a header, and
// checkFirmwareImage reports them. Only a null pointer or fewer than 0x40 bytes gives nullopt.
std::optional<FirmwareImageHeader> decodeFirmwareImageHeader(const std::uint8_t* data, std::size_t size)
{
    namespace off = firmwareHeaderOffset;
    if (data == nullptr || size < firmwareBasicHeaderLength)
        return std::nullopt;
    FirmwareImageHeader header;
    header.magic = le::get32(data + off::magic);
    header.headerLength = le::get32(data + off::headerLength);
    header.payloadLength = le::get32(data + off::payloadLength);
    header.payloadCrc = le::get32(data + off::payloadCrc);
    header.formatVersion = le::get32(data + off::formatVersion);
    header.versionMajor = le::get16(data + off::versionMajor);
    header.versionMinor = le::get16(data + off::versionMinor);
    // All 40 bytes are copied as they are, so the text may lack a NUL; readers must bound their
    // search by the field size.
    std::memcpy(header.versionText.data(), data + off::versionText, firmwareVersionTextSize);
    // The claimed length alone is not enough to read on. A 0x44-byte buffer claiming 0x48 decodes
    // with a zero extension, and checkFirmwareImage then finds the size mismatch.
    if (header.headerLength == firmwareExtendedHeaderLength && size >= firmwareExtendedHeaderLength) {
        header.startAddress = le::get32(data + off::startAddress);
        header.extensionReserved = le::get32(data + off::extensionReserved);
    }
    return header;
}

std::vector<std::uint8_t> encodeFirmwareImageHeader(const FirmwareImageHeader& header)
{
    namespace off = firmwareHeaderOffset;
    // Any length other than 0x48 produces the 0x40 form, yet the headerLength value itself is
    // written unchanged.
    const bool extended = header.headerLength == firmwareExtendedHeaderLength;
    std::vector<std::uint8_t> bytes(extended ? firmwareExtendedHeaderLength : firmwareBasicHeaderLength);
    le::put32(bytes.data() + off::magic, header.magic);
    le::put32(bytes.data() + off::headerLength, header.headerLength);
    le::put32(bytes.data() + off::payloadLength, header.payloadLength);
    le::put32(bytes.data() + off::payloadCrc, header.payloadCrc);
    le::put32(bytes.data() + off::formatVersion, header.formatVersion);
    le::put16(bytes.data() + off::versionMajor, header.versionMajor);
    le::put16(bytes.data() + off::versionMinor, header.versionMinor);
    std::memcpy(bytes.data() + off::versionText, header.versionText.data(), firmwareVersionTextSize);
    if (extended) {
        le::put32(bytes.data() + off::startAddress, header.startAddress);
        le::put32(bytes.data() + off::extensionReserved, header.extensionReserved);
    }
    return bytes;
}

bool isAcceptedFirmwareImage(const std::uint8_t* image, std::size_t size)
{
    // The size test must come before the four-byte read. Lengths, CRC and version text play no
    // part here, so an accepted image can still fail checkFirmwareImage.
    return image != nullptr && size >= firmwareBasicHeaderLength && le::get32(image) == firmwareImageMagic;
}

std::string firmwareVersionText(const char* field, std::size_t fieldSize)
{
    if (field == nullptr)
        return {};
    // Without a NUL, find returns the end of the field, and the whole field becomes the text.
    const char* end = std::find(field, field + fieldSize, '\0');
    return std::string(field, end);
}

std::string formatFirmwareVersion(std::uint16_t major, std::uint16_t minor, const char* textField,
                                  std::size_t fieldSize)
{
    // Numbers are not padded: 2, 7 and "beta" give "2.7 - beta". An empty text still leaves the
    // separator, as in "2.7 - ".
    return std::to_string(major) + "." + std::to_string(minor) + " - " +
           firmwareVersionText(textField, fieldSize);
}

std::string firmwareVersionDisplayText(const FirmwareImageHeader& header)
{
    return formatFirmwareVersion(header.versionMajor, header.versionMinor, header.versionText.data(),
                                 header.versionText.size());
}

std::string formatHex32(std::uint32_t value)
{
    char text[16];
    // Eight digits, the prefix and the NUL take 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string formatHexShort(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

const char* describeFirmwareImageProblem(FirmwareImageProblem problem)
{
    switch (problem) {
    case FirmwareImageProblem::tooShort:
        return "image shorter than its header";
    case FirmwareImageProblem::badMagic:
        return "bad magic";
    case FirmwareImageProblem::badHeaderLength:
        return "header length is neither 0x40 nor 0x48";
    case FirmwareImageProblem::sizeMismatch:
        return "header and payload lengths do not add up to the image size";
    case FirmwareImageProblem::payloadCrcMismatch:
        return "payload CRC mismatch";
    case FirmwareImageProblem::versionTextUnterminated:
        return "version text has no NUL within its 40 bytes";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch,
    // compilers can warn when a new enumerator lacks its text.
    return "unknown problem";
}

std::string describeFirmwareImageProblems(const std::vector<FirmwareImageProblem>& problems)
{
    // Empty text marks the first entry, which works because no description is empty. An empty list
    // gives an empty string.
    std::string text;
    for (FirmwareImageProblem problem : problems)
        text += (text.empty() ? "" : "; ") + std::string(describeFirmwareImageProblem(problem));
    return text;
}

std::vector<FirmwareImageProblem> checkFirmwareImage(const std::uint8_t* image, std::size_t size)
{
    const auto header = decodeFirmwareImageHeader(image, size);
    // With no header to inspect, tooShort is reported alone; the later checks accumulate, so one
    // image can show several problems.
    if (!header)
        return {FirmwareImageProblem::tooShort};

    std::vector<FirmwareImageProblem> problems;
    if (header->magic != firmwareImageMagic)
        problems.push_back(FirmwareImageProblem::badMagic);
    if (!validHeaderLength(header->headerLength))
        problems.push_back(FirmwareImageProblem::badHeaderLength);
    // 64-bit sum: a crafted payloadLength must not wrap around to match.
    const std::uint64_t declared = std::uint64_t{header->headerLength} + header->payloadLength;
    // For example, 0x40 + 0x100 matches a 320-byte image. The CRC is computed only after this
    // match and a valid header length, because together they keep the payload range inside the
    // image. A size mismatch therefore leaves the CRC unchecked.
    const bool sizeMatches = declared == size;
    if (!sizeMatches)
        problems.push_back(FirmwareImageProblem::sizeMismatch);
    else if (validHeaderLength(header->headerLength) &&
             loaderCrc32(image + header->headerLength, header->payloadLength) != header->payloadCrc)
        problems.push_back(FirmwareImageProblem::payloadCrcMismatch);
    if (!hasNul(header->versionText))
        problems.push_back(FirmwareImageProblem::versionTextUnterminated);
    return problems;
}

std::vector<std::uint8_t> buildFirmwareImage(const FirmwareImageOptions& options,
                                             const std::uint8_t* payload, std::size_t payloadSize)
{
    if (!validHeaderLength(options.headerLength))
        throw HException("header length must be 0x40 or 0x48");
    // The limit keeps one byte for the NUL: 39 characters pass, 40 throw.
    if (options.versionText.size() >= firmwareVersionTextSize)
        throw HException("version text longer than 39 characters");
    // firmwareVersionText stops at the first NUL, so an embedded one would cut the text short when
    // read back.
    if (options.versionText.find('\0') != std::string::npos)
        throw HException("version text contains a NUL");
    // The basic form has no field for the address, and encoding would drop it silently.
    if (options.headerLength == firmwareBasicHeaderLength && options.startAddress != 0)
        throw HException("a start address needs the 0x48 header");
    // Subtracting avoids overflow in the test. With a 0x40 header the largest payload is
    // 0xFFFFFFBF bytes, which also makes the later cast to 32 bits lossless.
    if (payloadSize > std::numeric_limits<std::uint32_t>::max() - options.headerLength)
        throw HException("payload too large");
    // A null payload of size zero is allowed and gives an image that is only a header.
    if (payload == nullptr && payloadSize != 0)
        throw HException("no payload");

    FirmwareImageHeader header;
    header.magic = firmwareImageMagic;
    header.headerLength = options.headerLength;
    header.payloadLength = static_cast<std::uint32_t>(payloadSize);
    header.payloadCrc = loaderCrc32(payload, header.payloadLength);
    header.formatVersion = firmwareImageFormatVersion;
    header.versionMajor = options.versionMajor;
    header.versionMinor = options.versionMinor;
    // The order matters: filler first, then the text and its NUL over it. "abc" with filler 0xFF
    // becomes three characters, one NUL and 36 bytes of 0xFF.
    header.versionText.fill(static_cast<char>(options.textFiller));
    std::copy(options.versionText.begin(), options.versionText.end(), header.versionText.begin());
    header.versionText[options.versionText.size()] = '\0';
    header.startAddress = options.startAddress;

    std::vector<std::uint8_t> image = encodeFirmwareImageHeader(header);
    if (payloadSize != 0)
        image.insert(image.end(), payload, payload + payloadSize);
    return image;
}

std::vector<std::uint8_t> withFirmwareVersion(const std::uint8_t* image, std::size_t size,
                                              std::uint16_t versionMajor, std::uint16_t versionMinor,
                                              std::string_view versionText)
{
    // An empty problem list guarantees what follows: the header decodes, its text has a NUL, and
    // the payload lies within the image.
    if (!checkFirmwareImage(image, size).empty())
        throw HException("not a well-formed firmware image");
    const FirmwareImageHeader header = *decodeFirmwareImageHeader(image, size);

    FirmwareImageOptions options;
    options.versionMajor = versionMajor;
    options.versionMinor = versionMinor;
    options.versionText = std::string(versionText);
    options.headerLength = header.headerLength;
    options.startAddress = header.startAddress;
    // Keep the original filler: whatever follows the old text's NUL.
    const auto nul = std::find(header.versionText.begin(), header.versionText.end(), '\0');
    // A 39-character text has its NUL in the last byte, leaving no filler to copy, so the default
    // zero stays. Otherwise the field's last byte stands for the whole filler.
    if (nul + 1 < header.versionText.end())
        options.textFiller = static_cast<std::uint8_t>(header.versionText.back());
    // Building afresh applies the same text limits and recomputes the CRC, which covers only the
    // payload and so does not change with the version.
    return buildFirmwareImage(options, image + header.headerLength, header.payloadLength);
}
