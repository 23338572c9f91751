// CRC-32/BZIP2 against its published check value and hand-checked cases.
#include <gtest/gtest.h>

#include <cstring>

#include "loader/Crc32.h"

// Checks loaderCrc32 against fixed checksums of short texts and calls it with a null pointer and
// length 0.
TEST(LoaderCrc32, KnownValues)
{
    struct Case {
        const char* text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xFC891918u},
        {"", 0x00000000u},
        {"a", 0x19939B6Bu},
        {"The quick brown fox jumps over the lazy dog", 0x459DEE61u},
    };
    // strlen leaves the terminating zero out, so only the visible characters are checksummed.
    for (const auto& c : cases)
        EXPECT_EQ(loaderCrc32(c.text, static_cast<std::uint32_t>(std::strlen(c.text))), c.crc) << c.text;
}

TEST(LoaderCrc32, NoBytesReadForZeroLength)
{
    EXPECT_EQ(loaderCrc32(nullptr, 0), 0u);
}
