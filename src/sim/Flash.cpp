// The simulated flash memory.
#include "sim/Flash.h"

#include <algorithm>

namespace sim {

// A sector size of zero becomes one, because erase divides by it. No memory is taken here: bytes_
// stays empty until memory() first runs.
Flash::Flash(std::uint32_t base, std::uint32_t size, std::uint32_t sectorSize)
    : base_(base), sectorSize_(sectorSize == 0 ? 1 : sectorSize), size_(size)
{
}

// Const, yet it fills the mutable members, so that read() and bytes() can be the first use as
// well.
std::vector<std::uint8_t>& Flash::memory() const
{
    if (!inUse_) {
        inUse_ = true;
        // The assign has to come before copyIn, which clips to bytes_.size() and would copy
        // nothing into an empty vector.
        bytes_.assign(size_, 0xFF);
        if (factory_)
            copyIn(factoryAddress_, *factory_);
    }
    return bytes_;
}

bool Flash::contains(std::uint32_t address, std::uint32_t length) const
{
    if (address < base_)
        return false;
    // The sum below is made in 64 bits, so a length near 0xFFFFFFFF cannot wrap round and pass.
    const std::uint64_t offset = address - base_;
    return offset + length <= size_ && offset <= size_;
}

std::uint32_t Flash::erase(std::uint32_t address, std::uint32_t length)
{
    if (!contains(address, length) || length == 0)
        return 0;
    const std::uint32_t first = (address - base_) / sectorSize_;
    // With 1024-byte sectors, 100 bytes at offset 1000 end at offset 1099: first is 0, last is 1,
    // bytes 0 to 2047 are erased and 2 is returned.
    const std::uint32_t last = (address - base_ + length - 1) / sectorSize_;
    const std::size_t from = std::size_t{first} * sectorSize_;
    // Clipped to the flash, whose size need not be a multiple of the sector size.
    const std::size_t to = std::min(std::size_t{size_}, (std::size_t{last} + 1) * sectorSize_);
    ++revision_;
    std::vector<std::uint8_t>& bytes = memory();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
              std::uint8_t{0xFF});
    if (changed_)
        changed_(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from));
    return last - first + 1;
}

bool Flash::program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (!contains(address, length))
        return false;
    const std::size_t offset = address - base_;
    ++revision_;
    std::vector<std::uint8_t>& bytes = memory();
    // The AND can only clear bits: 0x3C programmed over 0xF0 leaves 0x30.
    for (std::uint32_t i = 0; i < length; ++i)
        bytes[offset + i] &= data[i];
    if (changed_ && length > 0)
        changed_(static_cast<std::uint32_t>(offset), length);
    return true;
}

void Flash::load(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    ++revision_;
    // Gives bytes_ its size and puts a pending factory image in first, so that the new data lands
    // on top of it.
    memory();
    copyIn(address, data);
}

void Flash::loadFactoryImage(std::uint32_t address, const std::vector<std::uint8_t>& image)
{
    // memory() takes the factory image at first use only, so after that it has to be copied at
    // once.
    if (inUse_)
        return load(address, image);
    ++revision_;
    factory_ = &image;
    factoryAddress_ = address;
}

void Flash::copyIn(std::uint32_t address, const std::vector<std::uint8_t>& data) const
{
    // The part of the data that falls inside the flash, in one copy: a probe's image is
    // loaded at every start of the program.
    const std::uint64_t from = std::max<std::uint64_t>(address, base_);
    // With base 0x1000, 0x200 bytes for address 0x0F00 give from 0x1000 and to 0x1100: the first
    // 0x100 bytes are skipped, the rest go to offset 0.
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{address} + data.size(),
                                                     std::uint64_t{base_} + bytes_.size());
    if (from >= to)
        return;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from - address), to - from,
                bytes_.begin() + static_cast<std::ptrdiff_t>(from - base_));
}

void Flash::eraseAll()
{
    ++revision_;
    // Otherwise a factory image still waiting would appear at first use, after the erase.
    factory_ = nullptr;
    std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0xFF}); // nothing to fill before first use
}

std::vector<std::uint8_t> Flash::read(std::uint32_t address, std::uint32_t length) const
{
    // A range that is not wholly inside reads as 0xFF throughout, at the full length asked for.
    std::vector<std::uint8_t> out(length, 0xFF);
    if (contains(address, length))
        std::copy_n(memory().begin() + static_cast<std::ptrdiff_t>(address - base_), length, out.begin());
    return out;
}

} // namespace sim
