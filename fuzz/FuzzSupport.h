// What every harness shares: reading structured choices off the fuzzer's bytes, and a
// property check that stops the run with a message (libFuzzer then keeps the input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzzsupport {

// Takes numbers and byte runs from the front of the input; once it is used up every
// read gives zeros, so a harness never has to count what is left.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return next_ >= size_; }
    std::size_t remaining() const { return size_ - next_; }

    std::uint8_t u8() { return empty() ? 0 : data_[next_++]; }
    // Little-endian; the reads are sequenced, so the byte order is fixed.
    std::uint16_t u16()
    {
        const std::uint8_t low = u8();
        const std::uint8_t high = u8();
        return static_cast<std::uint16_t>(low | (high << 8));
    }
    std::uint32_t u32()
    {
        const std::uint16_t low = u16();
        const std::uint16_t high = u16();
        return low | (static_cast<std::uint32_t>(high) << 16);
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to count bytes (fewer when the input ends first).
    std::vector<std::uint8_t> bytes(std::size_t count)
    {
        const std::size_t n = std::min(count, remaining());
        std::vector<std::uint8_t> out(data_ + next_, data_ + next_ + n);
        next_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return bytes(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
};

// A broken property: says which and aborts, which libFuzzer and the replay driver both
// report as a crash of this input.
[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

// A folder of this process for the files a harness hands to the code under test, in
// memory where the system offers it (a file per input on disk slows a run tenfold);
// removed when the process ends normally.
inline const std::filesystem::path& scratchDirectory()
{
    struct Scratch {
        std::filesystem::path path;
        Scratch()
        {
            const std::filesystem::path memory = "/dev/shm";
            const std::filesystem::path base =
                std::filesystem::is_directory(memory) ? memory : std::filesystem::temp_directory_path();
            path = base / ("quorvane-fuzz-" + std::to_string(getpid()));
            std::filesystem::create_directories(path);
        }
        ~Scratch()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

} // namespace fuzzsupport

#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition))                                                                        \
            fuzzsupport::propertyFailed(#condition, __FILE__, __LINE__);                         \
    } while (false)
