// A simulated probe's flash as the bench keeps it on disk: one file per probe, updated
// command by command as its loader changes the flash, and the single state file in
// which earlier versions kept every probe at once (still read, never written).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What is saved for one probe: the variant it belongs to and its flash from the
// flash's first byte (the variant's load address) on, without the erased tail.
struct SavedFlash {
    std::uint16_t productId = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const SavedFlash&) const = default;
};

// The probe's own file. It starts with a header and holds records, each saying what
// one range of the flash now holds; read in order over an erased flash, they give its
// contents. A new file has one record with the whole flash; every loader command that
// changes the flash then appends one, so a command costs a few bytes more than its
// data, and the file is written whole again once the records outgrow the flash.
//
//   header  16 bytes: "QVFLASH1", product id (u16), 0 (u16), 0 (u32)
//   record  12 bytes: kind ('W' bytes follow, 'E' erased), 0, 0, 0, offset (u32),
//           length (u32); then, for 'W', length bytes
//
// Numbers are little-endian; offsets count from the flash's first byte.
namespace flashfile {

inline constexpr std::size_t headerSize = 16;
inline constexpr std::size_t recordHeaderSize = 12;
// No variant has more flash than this; a record or flash beyond it is not a probe's.
inline constexpr std::uint32_t maxFlashSize = 16u << 20;
// A file's bytes: a whole flash and as much again in records, with room to spare.
inline constexpr std::size_t maxFileSize = 4 * std::size_t{maxFlashSize};

std::vector<std::uint8_t> header(std::uint16_t productId);
// A record: the bytes a range now holds, or that it is erased.
std::vector<std::uint8_t> bytesRecord(std::uint32_t offset, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> erasedRecord(std::uint32_t offset, std::uint32_t length);
// Header and one record with the flash as it is (its erased tail left out).
std::vector<std::uint8_t> wholeFile(std::uint16_t productId, std::span<const std::uint8_t> flash);

struct Contents {
    SavedFlash flash;
    // A last record cut short (its writer ended while writing it) is left out, as a
    // command the probe never finished; nothing may be appended after it.
    bool cutShort = false;
};

// The product id of the variant a file was saved for, or nullopt with a one-line
// problem when it is not a probe's saved flash at all: another header, an unknown
// record, a range beyond any flash.
std::optional<std::uint16_t> productIdOf(std::span<const std::uint8_t> file, std::string& problem);

// The flash a file gives a probe with flashSize bytes of flash, or nullopt with a
// one-line problem when it is not such a file, or a record lies outside that flash.
std::optional<Contents> read(std::span<const std::uint8_t> file, std::uint32_t flashSize, std::string& problem);

} // namespace flashfile

// The single state file of earlier versions: a JSON object of serial numbers, each
// with "productId" and "flash" (the bytes as lower-case hexadecimal). Nullopt with a
// one-line problem when the text is not such an object; entries that are not a
// probe's flash are left out.
std::optional<std::map<std::string, SavedFlash>> readStateFile(std::string_view text, std::string& problem);

// The flash without its erased tail: what is worth saving.
std::span<const std::uint8_t> withoutErasedTail(std::span<const std::uint8_t> flash);

} // namespace sim
