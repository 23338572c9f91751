// Writes the built-in images and release notes as C++ constant data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagegen {

struct NamedBlob {
    std::string symbol;     // e.g. builtinBasaltImage; the size constant appends "Size"/"Length"
    bool text = false;      // release notes: const char and a ...Length constant
    std::vector<std::uint8_t> bytes;
};

// The declarations: `extern const std::uint8_t NAME[];` (or const char for texts) and
// `inline constexpr std::uint32_t NAMESize` / `NAMELength`.
std::string declarationsSource(const std::vector<NamedBlob>& blobs);
// The definitions, as string literals (fast to compile for large images). The arrays
// hold one extra NUL beyond their declared size so that the literal fits.
std::string definitionsSource(const std::vector<NamedBlob>& blobs, const std::string& headerName);

} // namespace imagegen
