// A growing block of little-endian code and data placed at a fixed probe address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace imagegen {

// Collects bytes in emission order and maps them to addresses counted from a fixed base. The put
// and fill methods only append, while the get and patch methods take absolute addresses and work
// on bytes already written. Callers can thus note here(), emit a placeholder and patch it
// afterwards.
class CodeBuffer {
public:
    explicit CodeBuffer(std::uint32_t baseAddress) : base_(baseAddress) {}

    std::uint32_t baseAddress() const { return base_; }
    std::size_t size() const { return bytes_.size(); }
    // Probe address of the next byte to be emitted.
    std::uint32_t here() const { return base_ + static_cast<std::uint32_t>(bytes_.size()); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    void put8(std::uint8_t v) { bytes_.push_back(v); }
    void put16(std::uint16_t v)
    {
        put8(static_cast<std::uint8_t>(v));
        put8(static_cast<std::uint8_t>(v >> 8));
    }
    void put32(std::uint32_t v)
    {
        put16(static_cast<std::uint16_t>(v));
        // Low half first: 0x12345678 is stored as 78 56 34 12.
        put16(static_cast<std::uint16_t>(v >> 16));
    }
    void putBytes(const std::uint8_t* data, std::size_t count) { bytes_.insert(bytes_.end(), data, data + count); }
    void putText(std::string_view text) // NUL-terminated
    {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        put8(0);
    }
    void fill(std::size_t count, std::uint8_t value) { bytes_.insert(bytes_.end(), count, value); }
    // Pads by buffer size, not by address, so the resulting address is aligned only if the base
    // is. The alignment must not be zero; size 6 with alignment 4 adds two bytes.
    void alignTo(std::size_t alignment, std::uint8_t value = 0)
    {
        while (bytes_.size() % alignment != 0)
            put8(value);
    }

    std::uint16_t get16(std::uint32_t address) const
    {
        const std::size_t at = offsetOf(address, 2);
        return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
    }
    std::uint32_t get32(std::uint32_t address) const
    {
        return get16(address) | (static_cast<std::uint32_t>(get16(address + 2)) << 16);
    }
    void patch16(std::uint32_t address, std::uint16_t v)
    {
        const std::size_t at = offsetOf(address, 2);
        bytes_[at] = static_cast<std::uint8_t>(v);
        bytes_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void patch32(std::uint32_t address, std::uint32_t v)
    {
        patch16(address, static_cast<std::uint16_t>(v));
        patch16(address + 2, static_cast<std::uint16_t>(v >> 16));
    }

private:
    std::size_t offsetOf(std::uint32_t address, std::size_t width) const
    {
        // The first test keeps the unsigned subtraction from wrapping. With base 0x1000 and 8
        // bytes, a two-byte access at 0x1006 passes and one at 0x1007 throws.
        if (address < base_ || address - base_ + width > bytes_.size())
            throw std::out_of_range("address outside the code buffer");
        return address - base_;
    }

    std::uint32_t base_;
    std::vector<std::uint8_t> bytes_;
};

} // namespace imagegen
