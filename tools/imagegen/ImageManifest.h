// The description of the built-in images and their release notes, read from a manifest file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imagegen {

struct NotesSpec {
    std::string id;     // names the generated data
    std::string file;   // relative to the manifest
    std::size_t length; // bytes after line-end conversion
    bool crlf = false;  // stored with LF, carried with CR LF
};

enum class CodeKind { arm, thumb };

struct ImageSpec {
    std::string key;       // names the generated data and images/<key>.bin
    std::string product;   // variant name, as the firmware's own strings carry it
    std::uint32_t loadAddress = 0;
    std::uint32_t size = 0; // whole image, header included
    std::uint32_t headerLength = 0;
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::string versionText;
    std::uint8_t filler = 0;
    CodeKind code = CodeKind::arm;
    std::uint32_t ramBase = 0;
    std::uint32_t ramSize = 0;
    std::uint32_t startAddress = 0;       // Thumb images: reset handler | 1
    std::uint32_t vectorTableOffset = 0;  // Thumb images: offset in the image
    std::uint32_t interruptCount = 0;     // Thumb images
    std::string notesId;
};

struct ImageManifest {
    std::vector<NotesSpec> notes;
    std::vector<ImageSpec> images;
};

// Lines: "notes ID key=value..." and "image KEY key=value..."; lines starting with '#' are comments;
// values may be double-quoted. Throws std::runtime_error naming the line on any mistake.
ImageManifest parseImageManifest(std::string_view text);

// Checks a notes text (as stored, LF line ends) and converts it as the spec says.
// Throws std::runtime_error when it is not 7-bit ASCII, holds a CR, lacks the final
// line end, or does not come out at the declared length.
std::string prepareReleaseNotes(const NotesSpec& spec, std::string_view stored);

} // namespace imagegen
