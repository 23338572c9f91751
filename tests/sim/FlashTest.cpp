// Loading bytes into the simulated flash: what lies outside it is dropped, the rest
// lands where it belongs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/Flash.h"

TEST(Flash, LoadKeepsOnlyWhatFallsInsideTheFlash)
{
    struct Case {
        std::uint32_t address;
        std::size_t length;
        std::uint32_t firstLoaded; // flash offset of the first byte loaded
        std::uint32_t loaded;      // bytes that land
    };
    // A 16-byte flash at 0x1000; the data's bytes count 1, 2, 3, ...
    const Case cases[] = {
        {0x1000, 16, 0, 16}, {0x1004, 4, 4, 4},  {0x0FFC, 8, 0, 4},  {0x100C, 8, 12, 4},
        {0x0FF0, 48, 0, 16}, {0x0F00, 16, 0, 0}, {0x1010, 4, 0, 0},  {0xFFFFFFF0, 64, 0, 0},
    };
    for (const Case& c : cases) {
        sim::Flash flash(0x1000, 16, 4);
        std::vector<std::uint8_t> data(c.length);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i + 1);
        flash.load(c.address, data);

        std::vector<std::uint8_t> expected(16, 0xFF);
        for (std::uint32_t i = 0; i < c.loaded; ++i)
            expected[c.firstLoaded + i] = data[0x1000u + c.firstLoaded + i - c.address];
        EXPECT_EQ(flash.bytes(), expected) << std::hex << c.address << " + " << c.length;
    }
}
