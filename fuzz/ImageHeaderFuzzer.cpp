// Firmware image files: the header decoder (decode then encode gives the bytes back),
// the image checks against a model of each invariant, a new version stamped on every
// well-formed image, and the whole `quorvane-image info` path on the file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ImageTool.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Problem = FirmwareImageProblem;

// The problems of an image, in the checker's order, from the format's rules alone.
std::vector<Problem> modelProblems(const std::uint8_t* image, std::size_t size)
{
    if (size < firmwareBasicHeaderLength)
        return {Problem::tooShort};
    std::vector<Problem> problems;
    const std::uint32_t headerLength = le::get32(image + 4);
    const std::uint32_t payloadLength = le::get32(image + 8);
    const bool lengthValid = headerLength == 0x40 || headerLength == 0x48;
    if (le::get32(image) != 0xCAFEF00Du)
        problems.push_back(Problem::badMagic);
    if (!lengthValid)
        problems.push_back(Problem::badHeaderLength);
    if (std::uint64_t{headerLength} + payloadLength != size)
        problems.push_back(Problem::sizeMismatch);
    else if (lengthValid && loaderCrc32(image + headerLength, payloadLength) != le::get32(image + 12))
        problems.push_back(Problem::payloadCrcMismatch);
    if (std::find(image + 0x18, image + 0x40, 0) == image + 0x40)
        problems.push_back(Problem::versionTextUnterminated);
    return problems;
}

// What a terminal can show as it is: the tool's output must not carry the file's
// control bytes (escape sequences) to the user's terminal.
bool plainText(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto header = decodeFirmwareImageHeader(data, size);
    FUZZ_CHECK(header.has_value() == (size >= firmwareBasicHeaderLength));
    const std::vector<Problem> problems = checkFirmwareImage(data, size);
    FUZZ_CHECK(problems == modelProblems(data, size));

    if (header) {
        const bool extended = header->headerLength == firmwareExtendedHeaderLength && size >= firmwareExtendedHeaderLength;
        const Bytes encoded = encodeFirmwareImageHeader(*header);
        const std::size_t compared = extended ? firmwareExtendedHeaderLength : firmwareBasicHeaderLength;
        FUZZ_CHECK(encoded.size() >= compared && std::equal(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(compared), data));
    }

    if (problems.empty()) {
        // Another version on the same payload is well-formed and reads back; the old
        // version stamped on again gives the old header back.
        const std::string text = "Fuzz " + std::to_string(size);
        const Bytes restamped = withFirmwareVersion(data, size, 7, 9, text);
        FUZZ_CHECK(checkFirmwareImage(restamped.data(), restamped.size()).empty());
        const FirmwareImageHeader stamped = *decodeFirmwareImageHeader(restamped.data(), restamped.size());
        FUZZ_CHECK(stamped.versionMajor == 7 && stamped.versionMinor == 9);
        FUZZ_CHECK(firmwareVersionText(stamped.versionText.data(), stamped.versionText.size()) == text);
        FUZZ_CHECK(std::equal(restamped.begin() + header->headerLength, restamped.end(), data + header->headerLength));
        const std::string oldText = firmwareVersionText(header->versionText.data(), header->versionText.size());
        const Bytes back = withFirmwareVersion(restamped.data(), restamped.size(), header->versionMajor,
                                               header->versionMinor, oldText);
        // A restamp writes the current format version and a zero extension word; the
        // rest of the header is the image's own.
        FirmwareImageHeader again = *decodeFirmwareImageHeader(back.data(), back.size());
        FirmwareImageHeader original = *header;
        again.versionText = original.versionText = {};
        original.formatVersion = firmwareImageFormatVersion;
        original.extensionReserved = 0;
        FUZZ_CHECK(again == original);
    }

    // The tool on the file: well-formed images succeed, anything else is one line on
    // stderr and exit code 1, and nothing from the file reaches the terminal raw.
    static const std::filesystem::path file = fuzzsupport::scratchDirectory() / "image.bin";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::ostringstream out, err;
    const int code = runImageTool({"info", file.string()}, out, err);
    FUZZ_CHECK(code == (problems.empty() ? 0 : 1));
    FUZZ_CHECK(err.str().empty() == (code == 0));
    if (code != 0)
        FUZZ_CHECK(err.str().find('\n') == err.str().size() - 1);
    // Nothing from the file is shown unescaped, so only the tool can write this line.
    FUZZ_CHECK((out.str().find("\nstatus:         well-formed\n") != std::string::npos) == (code == 0));
    FUZZ_CHECK(plainText(out.str()) && plainText(err.str()));
    return 0;
}
