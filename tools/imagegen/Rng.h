// A small deterministic generator, so every build of the images is byte-identical.
#pragma once

#include <cstdint>
#include <string_view>

namespace imagegen {

// xorshift64*; the standard library's distributions differ between implementations,
// so the draws are reduced by plain modulo here.
class Rng {
public:
    explicit Rng(std::string_view seed)
    {
        std::uint64_t h = 1469598103934665603ull; // FNV-1a
        for (char c : seed)
            h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
        state_ = h ? h : 1;
    }

    std::uint32_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<std::uint32_t>((state_ * 2685821657736338717ull) >> 32);
    }

    // 0 .. bound-1; bound must be nonzero.
    std::uint32_t below(std::uint32_t bound) { return next() % bound; }
    std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

} // namespace imagegen
