// SHA-256 against the standard's own examples, and around the block boundaries where
// padding goes wrong (55, 56, 63, 64 bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/Sha256.h"

TEST(Sha256, MatchesKnownDigestsAcrossBlockBoundaries)
{
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
        EXPECT_EQ(sha256Hex(bytes, c.text.size()), c.digest) << c.text.size() << " bytes";
    }
    // Lengths around the padding's limits give distinct digests of 64 hex digits.
    std::vector<std::string> seen;
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u}) {
        const std::string text(n, 'x');
        const std::string digest = sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), n);
        EXPECT_EQ(digest.size(), 64u);
        for (const std::string& other : seen)
            EXPECT_NE(digest, other) << n;
        seen.push_back(digest);
    }
}
