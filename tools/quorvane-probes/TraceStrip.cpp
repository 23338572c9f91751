// A trace without the firmware image's bytes: the runs of the image found in its writes,
// taken out and named by their place in the image, and the whole checked on the way out.
#include "TraceReport.h"

#include <algorithm>
#include <map>
#include <variant>

#include "firmware/Sha256.h"
#include "link/HException.h"

namespace probestool {

namespace {

// A polynomial hash of `window` bytes, rolled one byte on at a time.
constexpr std::uint64_t hashBase = 0x100000001b3ull;

std::uint64_t power(std::uint64_t base, std::size_t exponent)
{
    std::uint64_t result = 1;
    for (std::size_t i = 0; i < exponent; ++i)
        result *= base;
    return result;
}

std::uint64_t hashOf(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < size; ++i)
        hash = hash * hashBase + std::uint64_t{bytes[i]};
    return hash;
}

bool strippable(const usbtrace::Transfer& transfer)
{
    return !transfer.control && !transfer.in && !transfer.image && transfer.bytes.size() >= ImageRuns::shortestRun;
}

} // namespace

ImageRuns::ImageRuns(const std::vector<std::uint8_t>& image) : image_(image)
{
    for (std::size_t at = 0; at + window <= image.size(); at += window)
        windows_[hashOf(image.data() + at, window)].push_back(static_cast<std::uint32_t>(at));
}

std::optional<usbtrace::ImageSpan> ImageRuns::longest(const std::uint8_t* data, std::size_t size) const
{
    // A window of zeros or filler is everywhere in an image: a few of its places are
    // tried, and a hit's extension in both directions finds the rest of its run anyway.
    constexpr std::size_t placesTried = 8;
    const std::uint64_t leaving = power(hashBase, window - 1);
    std::optional<usbtrace::ImageSpan> best;
    std::size_t at = 0;
    std::uint64_t hash = 0;
    bool rolled = false; // hash is that of data[at, at + window)
    while (at + window <= size) {
        if (!rolled)
            hash = hashOf(data + at, window);
        rolled = false;
        std::size_t furthest = 0; // where the runs found from here end in data
        if (const auto found = windows_.find(hash); found != windows_.end()) {
            const std::vector<std::uint32_t>& places = found->second;
            for (std::size_t i = 0; i < places.size() && i < placesTried; ++i) {
                const std::size_t offset = places[i];
                if (!std::equal(data + at, data + at + window, image_.begin() + static_cast<std::ptrdiff_t>(offset)))
                    continue;
                std::size_t before = 0;
                while (before < at && before < offset && data[at - before - 1] == image_[offset - before - 1])
                    ++before;
                std::size_t after = window;
                while (at + after < size && offset + after < image_.size() &&
                       data[at + after] == image_[offset + after])
                    ++after;
                const std::size_t length = before + after;
                if (length >= shortestRun && (!best || length > best->length))
                    best = usbtrace::ImageSpan{at - before, offset - before, length};
                if (length >= shortestRun)
                    furthest = std::max(furthest, at + after);
            }
        }
        if (furthest > at + window) {
            // Nothing new starts inside a run found: a longer one through it would have
            // been found by its own extension backwards.
            at = furthest;
            continue;
        }
        if (at + window < size) {
            hash = (hash - std::uint64_t{data[at]} * leaving) * hashBase + std::uint64_t{data[at + window]};
            rolled = true;
        }
        ++at;
    }
    return best;
}

std::size_t imageBytesIn(const usbtrace::Trace& trace, const std::vector<std::uint8_t>& image)
{
    const ImageRuns runs(image);
    std::size_t bytes = 0;
    for (const usbtrace::Line& line : trace.lines)
        if (const auto* transfer = std::get_if<usbtrace::Transfer>(&line.record); transfer && strippable(*transfer))
            if (const auto span = runs.longest(transfer->bytes.data(), transfer->bytes.size()))
                bytes += span->length;
    return bytes;
}

StrippedTrace stripTrace(const usbtrace::Trace& trace, const std::vector<std::uint8_t>& image)
{
    const ImageRuns runs(image);
    StrippedTrace stripped;
    // Line numbers as the file has them: blank lines stay where they were.
    int number = 0;
    for (const usbtrace::Line& line : trace.lines) {
        for (++number; number < line.number; ++number)
            stripped.text += "\n";
        const auto* transfer = std::get_if<usbtrace::Transfer>(&line.record);
        if (!transfer || !strippable(*transfer)) {
            stripped.text += usbtrace::encode(line.record) + "\n";
            continue;
        }
        const auto span = runs.longest(transfer->bytes.data(), transfer->bytes.size());
        if (!span) {
            stripped.text += usbtrace::encode(line.record) + "\n";
            continue;
        }
        usbtrace::Transfer shorter = *transfer;
        const auto from = shorter.bytes.begin() + static_cast<std::ptrdiff_t>(span->at);
        shorter.bytes.erase(from, from + static_cast<std::ptrdiff_t>(span->length));
        shorter.image = span;
        stripped.text += usbtrace::encode(shorter) + "\n";
        stripped.imageBytes += span->length;
        ++stripped.transfers;
    }
    if (stripped.imageBytes == 0)
        return stripped;
    stripped.text += usbtrace::encode(usbtrace::Image{sha256Hex(image.data(), image.size()), image.size()}) + "\n";

    // What a maintainer gets back from the copy and the image must be the trace itself,
    // line for line, before the copy is written anywhere.
    std::string error;
    const std::optional<usbtrace::Trace> back = usbtrace::parseTrace(stripped.text, error);
    if (!back)
        throw HException("the stripped trace does not read back: " + error);
    if (back->lines.size() != trace.lines.size() + 1)
        throw HException("the stripped trace does not read back line for line");
    for (std::size_t i = 0; i < trace.lines.size(); ++i) {
        const usbtrace::Line& original = trace.lines[i];
        usbtrace::Line restored = back->lines[i];
        if (auto* transfer = std::get_if<usbtrace::Transfer>(&restored.record); transfer && transfer->image) {
            transfer->bytes = usbtrace::fullBytes(*transfer, image);
            transfer->image.reset();
        }
        if (restored.number != original.number ||
            usbtrace::encode(restored.record) != usbtrace::encode(original.record))
            throw HException("line " + std::to_string(original.number) +
                             " of the stripped trace does not give back the original with the image");
    }
    return stripped;
}

} // namespace probestool
