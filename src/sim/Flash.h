// A probe's application flash: erased bytes read 0xFF, programming only clears bits.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// Its memory is taken when it is first used: every process on a bench simulates all its
// probes, and most of them only list the probes they do not install.
class Flash {
public:
    Flash(std::uint32_t base, std::uint32_t size, std::uint32_t sectorSize);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    // Whether [address, address + length) lies inside the flash (an empty range counts
    // when its address does).
    bool contains(std::uint32_t address, std::uint32_t length) const;

    // Erases every sector the range touches; returns how many, 0 when out of range.
    std::uint32_t erase(std::uint32_t address, std::uint32_t length);
    // Programs bytes the way NOR flash does: a 1 can become 0, never the reverse, so
    // writing over unerased bytes shows up in a verify. False when out of range.
    bool program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    // Loads bytes as they are (a factory image or saved state); out-of-range parts are dropped.
    void load(std::uint32_t address, const std::vector<std::uint8_t>& data);
    // As load, of an image that outlives the flash (the factory image the process keeps):
    // copied in only when the flash is first used.
    void loadFactoryImage(std::uint32_t address, const std::vector<std::uint8_t>& image);
    void eraseAll();

    std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t length) const;
    const std::vector<std::uint8_t>& bytes() const { return memory(); }
    // Changes whenever the contents change.
    std::uint64_t revision() const { return revision_; }

    // Runs after every erase and program (what the loader's commands do) with the range
    // that changed, counted from base(); load and eraseAll, which set a flash up, do not.
    using ChangeHook = std::function<void(std::uint32_t offset, std::uint32_t length)>;
    void setChangeHook(ChangeHook hook) { changed_ = std::move(hook); }

private:
    std::vector<std::uint8_t>& memory() const;
    void copyIn(std::uint32_t address, const std::vector<std::uint8_t>& data) const;

    std::uint32_t base_;
    std::uint32_t sectorSize_;
    std::uint32_t size_;
    mutable std::vector<std::uint8_t> bytes_; // empty until first used ...
    mutable bool inUse_ = false;
    const std::vector<std::uint8_t>* factory_ = nullptr; // ... then this goes in first
    std::uint32_t factoryAddress_ = 0;
    std::uint64_t revision_ = 0;
    ChangeHook changed_;
};

} // namespace sim
