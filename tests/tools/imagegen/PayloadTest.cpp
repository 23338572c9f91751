// The synthesised payloads: exact size, fixed layout, and the same bytes on every run.
#include <gtest/gtest.h>

#include "loader/LittleEndian.h"

#include <algorithm>
#include <stdexcept>

#include "ArmPayload.h"
#include "ThumbPayload.h"

using namespace imagegen;

namespace {

// Synthesises ARM and Thumb payloads from a shared request that varies only in address and size,
// and reads words back at computed offsets. Each payload is built twice and compared, so anything
// that varies between runs would show.
PayloadRequest request(std::uint32_t address, std::size_t size)
{
    return {"test", "Quorvane Test", "1.2", "Build: 20240101-0001", address, size, 0x20000000u, 0x4000};
}

std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return le::get32(b.data() + at);
}

} // namespace

TEST(ArmPayload, ExactSizeVectorsFirstAndReproducible)
{
    for (std::size_t size : {std::size_t{12000}, std::size_t{40004}}) {
        const auto payload = synthesizeArmPayload(request(0x2040, size));
        ASSERT_EQ(payload.size(), size);
        EXPECT_EQ(payload, synthesizeArmPayload(request(0x2040, size)));
        // 0xE59FF018 is ldr pc, [pc, #0x18]. With pc reading 8 ahead, vector i at 4 * i loads its
        // target from 4 * i + 0x20, so the reset address is the word at 0x20.
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(wordAt(payload, 4 * i), 0xE59FF018u);
        const std::uint32_t reset = wordAt(payload, 0x20);
        EXPECT_GE(reset, 0x2040u);
        EXPECT_LT(reset, 0x2040u + size);
    }
    // 12002 is not a whole number of words, and 1024 bytes are too few for the payload.
    EXPECT_THROW(synthesizeArmPayload(request(0x2040, 12002)), std::invalid_argument);
    EXPECT_THROW(synthesizeArmPayload(request(0x2040, 1024)), std::invalid_argument);
}

TEST(ThumbPayload, PlacesVectorsAndResetWhereAsked)
{
    const ThumbLayout layout{0x08008200u, 0x0800856Bu, 30};
    const auto payload = synthesizeThumbPayload(request(0x08008048u, 20000), layout);
    ASSERT_EQ(payload.size(), 20000u);
    EXPECT_EQ(payload, synthesizeThumbPayload(request(0x08008048u, 20000), layout));
    // The payload starts at 0x08008048, so the vectors at 0x08008200 sit at offset 0x200 - 0x48 =
    // 0x1B8, with zeros before them.
    EXPECT_TRUE(std::all_of(payload.begin(), payload.begin() + (0x200 - 0x48), [](std::uint8_t b) { return b == 0; }));
    // The first vector is the initial stack pointer, the end of RAM: 0x20000000 + 0x4000.
    EXPECT_EQ(wordAt(payload, 0x200 - 0x48), 0x20004000u);
    EXPECT_EQ(wordAt(payload, 0x204 - 0x48), 0x0800856Bu);

    // A Thumb entry address has bit 0 set; the even 0x0800856A is refused.
    EXPECT_THROW(synthesizeThumbPayload(request(0x08008048u, 20000), {0x08008200u, 0x0800856Au, 30}),
                 std::invalid_argument);
    EXPECT_THROW(synthesizeThumbPayload(request(0x08008048u, 2000), layout), std::invalid_argument);
}
