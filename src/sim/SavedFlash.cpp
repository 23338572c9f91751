// Reading and writing a probe's saved flash: its own file, and the old single state file.
#include "sim/SavedFlash.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "loader/LittleEndian.h"
#include "platform/HexText.h"

namespace sim {

namespace flashfile {

namespace {

// Encodes and decodes the record log that holds one probe's flash, and reads the JSON form that
// holds many probes. The builders only return bytes, so writing or appending them is up to the
// caller. Both productIdOf and read go through walk, which checks the header and each record's
// bounds before its callback sees the record. read replays the records in file order over a buffer
// of 0xFF, so a later record overrides an earlier one on the same range. Trailing 0xFF bytes are
// dropped both when a whole file is built and when one is read, so the saved length does not tell
// the flash size.
constexpr char magic[8] = {'Q', 'V', 'F', 'L', 'A', 'S', 'H', '1'};
constexpr std::uint8_t bytesKind = 'W';
constexpr std::uint8_t erasedKind = 'E';

std::vector<std::uint8_t> recordHeader(std::uint8_t kind, std::uint32_t offset, std::uint32_t length)
{
    // The zero fill also sets bytes 1 to 3, which walk requires to be zero before it accepts the
    // kind.
    std::vector<std::uint8_t> record(recordHeaderSize, 0);
    record[0] = kind;
    le::put32(record.data() + 4, offset);
    le::put32(record.data() + 8, length);
    return record;
}

bool allZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

std::vector<std::uint8_t> header(std::uint16_t productId)
{
    // The magic takes bytes 0 to 7 and the product id bytes 8 and 9; bytes 10 to 15 must stay zero
    // or walk refuses the file.
    std::vector<std::uint8_t> bytes(headerSize, 0);
    std::memcpy(bytes.data(), magic, sizeof magic);
    le::put16(bytes.data() + 8, productId);
    return bytes;
}

std::vector<std::uint8_t> bytesRecord(std::uint32_t offset, std::span<const std::uint8_t> bytes)
{
    std::vector<std::uint8_t> record = recordHeader(bytesKind, offset, static_cast<std::uint32_t>(bytes.size()));
    record.insert(record.end(), bytes.begin(), bytes.end());
    return record;
}

std::vector<std::uint8_t> erasedRecord(std::uint32_t offset, std::uint32_t length)
{
    return recordHeader(erasedKind, offset, length);
}

std::vector<std::uint8_t> wholeFile(std::uint16_t productId, std::span<const std::uint8_t> flash)
{
    std::vector<std::uint8_t> file = header(productId);
    const std::span<const std::uint8_t> kept = withoutErasedTail(flash);
    // A fully erased flash gives a file of just the 16 header bytes, which read turns back into
    // empty bytes.
    if (!kept.empty()) {
        const std::vector<std::uint8_t> record = bytesRecord(0, kept);
        file.insert(file.end(), record.begin(), record.end());
    }
    return file;
}

namespace {

// Walks a file's records, handing each to onRecord(erased, offset, length, bytes);
// false with a problem when the file is not a probe's saved flash within limit bytes.
template <typename OnRecord>
bool walk(std::span<const std::uint8_t> file, std::uint32_t limit, bool& cutShort, std::string& problem,
          OnRecord onRecord)
{
    // The size test has to come first: it keeps memcmp and subspan inside the file.
    if (file.size() < headerSize || std::memcmp(file.data(), magic, sizeof magic) != 0 ||
        !allZero(file.subspan(10, headerSize - 10))) {
        problem = "not a probe's saved flash (no QVFLASH1 header)";
        return false;
    }
    if (file.size() > maxFileSize) {
        problem = "larger than any probe's saved flash";
        return false;
    }
    // at never passes file.size(), because each step forward follows a check of the bytes left, so
    // the unsigned subtractions below cannot wrap.
    std::size_t at = headerSize;
    for (std::size_t index = 0; at < file.size(); ++index) {
        if (file.size() - at < recordHeaderSize) {
            cutShort = true;
            break;
        }
        const std::uint8_t* record = file.data() + at;
        const std::uint8_t kind = record[0];
        const std::uint32_t offset = le::get32(record + 4);
        const std::uint32_t length = le::get32(record + 8);
        const std::string where = "record " + std::to_string(index) + " (at byte " + std::to_string(at) + ")";
        if ((kind != bytesKind && kind != erasedKind) || !allZero({record + 1, 3})) {
            problem = where + " is of no known kind";
            return false;
        }
        // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits
        // and pass. A record that ends exactly at limit is accepted.
        if (std::uint64_t{offset} + length > limit) {
            problem = where + " lies outside the probe's " + std::to_string(limit) + " bytes of flash";
            return false;
        }
        at += recordHeaderSize;
        // With 256 bytes announced and 100 left, the record is dropped whole and the walk still
        // succeeds. The range check above comes first, so a cut record outside the flash is an
        // error instead.
        if (kind == bytesKind && file.size() - at < length) {
            cutShort = true;
            break;
        }
        // For an erased record the pointer may be the end of the file, so onRecord must not read
        // through it.
        onRecord(kind == erasedKind, offset, length, record + recordHeaderSize);
        if (kind == bytesKind)
            at += length;
    }
    return true;
}

} // namespace

std::optional<std::uint16_t> productIdOf(std::span<const std::uint8_t> file, std::string& problem)
{
    bool cutShort = false;
    // The flash size depends on the variant, which is not known yet, so the largest size is the
    // limit here. A file accepted here can still fail in read with a smaller flash.
    if (!walk(file, maxFlashSize, cutShort, problem, [](bool, std::uint32_t, std::uint32_t, const std::uint8_t*) {}))
        return std::nullopt;
    return le::get16(file.data() + 8);
}

std::optional<Contents> read(std::span<const std::uint8_t> file, std::uint32_t flashSize, std::string& problem)
{
    Contents contents;
    // walk gets this capped size as its limit, which is what keeps the fill and the copy below
    // inside the buffer.
    std::vector<std::uint8_t> flash(std::min(flashSize, maxFlashSize), 0xFF);
    const bool ok = walk(file, static_cast<std::uint32_t>(flash.size()), contents.cutShort, problem,
                         [&flash](bool erased, std::uint32_t offset, std::uint32_t length, const std::uint8_t* bytes) {
                             if (erased)
                                 std::fill_n(flash.begin() + offset, length, std::uint8_t{0xFF});
                             else
                                 std::copy_n(bytes, length, flash.begin() + offset);
                         });
    if (!ok)
        return std::nullopt;
    contents.flash.productId = le::get16(file.data() + 8);
    flash.resize(withoutErasedTail(flash).size());
    contents.flash.bytes = std::move(flash);
    return contents;
}

} // namespace flashfile

std::optional<std::map<std::string, SavedFlash>> readStateFile(std::string_view text, std::string& problem)
{
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception.
    const nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) {
        problem = "not valid JSON";
        return std::nullopt;
    }
    if (!root.is_object()) {
        problem = "expected an object of serial numbers";
        return std::nullopt;
    }
    std::map<std::string, SavedFlash> probes;
    for (const auto& item : root.items()) {
        const auto& entry = item.value();
        // The order matters: operator[] on a const object needs the key to exist, and the range is
        // checked before the cast, so 0x10001 is skipped rather than turned into 1.
        if (!entry.is_object() || !entry.contains("productId") || !entry["productId"].is_number_unsigned() ||
            entry["productId"].get<std::uint64_t>() > 0xFFFF || !entry.contains("flash") || !entry["flash"].is_string())
            continue;
        if (auto bytes = hextext::decode(entry["flash"].get<std::string>()))
            probes[item.key()] = SavedFlash{static_cast<std::uint16_t>(entry["productId"].get<unsigned>()), *bytes};
    }
    return probes;
}

std::span<const std::uint8_t> withoutErasedTail(std::span<const std::uint8_t> flash)
{
    // {01, FF, 02, FF, FF} keeps its first three bytes, as only the tail is trimmed. The result is
    // a view into the caller's memory.
    std::size_t end = flash.size();
    while (end > 0 && flash[end - 1] == 0xFF)
        --end;
    return flash.first(end);
}

} // namespace sim
