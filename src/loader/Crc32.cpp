// Table-driven CRC-32/BZIP2, eight bytes per step (slicing-by-8).
#include "loader/Crc32.h"

#include <array>

namespace {

using Table = std::array<std::uint32_t, 256>;

// tables[0] is the classic one-byte table of the MSB-first CRC; tables[k] gives the
// effect of a byte followed by k zero bytes, so that eight table look-ups, one per
// byte of an 8-byte block, add up to eight steps of the one-byte loop.
constexpr std::array<Table, 8> makeTables()
{
    std::array<Table, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
        tables[0][i] = value;
    }
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (std::uint32_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
    return tables;
}

constexpr std::array<Table, 8> crcTables = makeTables();

std::uint32_t byteStep(std::uint32_t crc, std::uint8_t byte)
{
    return (crc << 8) ^ crcTables[0][((crc >> 24) ^ byte) & 0xFFu];
}

} // namespace

std::uint32_t loaderCrc32(const void* data, std::uint32_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    std::uint32_t i = 0;
    for (; length - i >= 8; i += 8) {
        const std::uint8_t* b = bytes + i;
        // The first four bytes enter the register as it stands (most significant first);
        // the other four are still ahead of it by one to four steps.
        crc ^= std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        crc = crcTables[7][crc >> 24] ^ crcTables[6][(crc >> 16) & 0xFFu] ^ crcTables[5][(crc >> 8) & 0xFFu]
            ^ crcTables[4][crc & 0xFFu] ^ crcTables[3][b[4]] ^ crcTables[2][b[5]] ^ crcTables[1][b[6]]
            ^ crcTables[0][b[7]];
    }
    for (; i < length; ++i)
        crc = byteStep(crc, bytes[i]);
    return ~crc;
}
