// loaderCrc32 against Boost.CRC with the same parameters, on random data at every
// alignment and with every tail length of the 8-byte steps.
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <random>
#include <vector>

#include "loader/Crc32.h"

TEST(LoaderCrc32, MatchesTheReferenceAtEveryAlignmentAndLength)
{
    using Reference = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, false, false>;
    std::mt19937 random(20240613);
    std::vector<std::uint8_t> data(4096 + 8);
    for (std::uint8_t& byte : data)
        byte = static_cast<std::uint8_t>(random());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (const std::uint32_t length : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 64u, 1001u, 4096u}) {
            Reference reference;
            reference.process_bytes(data.data() + offset, length);
            EXPECT_EQ(loaderCrc32(data.data() + offset, length), reference.checksum())
                << "offset " << offset << ", length " << length;
        }
    }
}
