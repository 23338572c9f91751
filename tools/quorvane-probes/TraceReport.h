// What quorvane-probes trace makes of a USB trace: the summary a maintainer reads at a
// glance, and a copy without the firmware image's bytes. Both work on a parsed trace
// alone, so they need no probe and no device backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "trace/UsbTraceFormat.h"

namespace probestool {

// The text of trace summary; `name` is the file as the user named it. A stripped trace
// decodes alike, the lengths of its writes being kept; only a verify's CRC is compared
// with what was written when the image left out is a built-in one.
std::string summariseTrace(const usbtrace::Trace& trace, const std::string& name);

// Finds where a transfer's bytes repeat the image: a hash of each aligned window of the
// image, then every window of the data looked up and each hit extended both ways.
class ImageRuns {
public:
    // Shorter runs are left in the trace: a frame is never taken for image bytes, and
    // a span costs more to write than it saves.
    static constexpr std::size_t shortestRun = 64;

    explicit ImageRuns(const std::vector<std::uint8_t>& image);

    // The longest run of data[0..size) of at least shortestRun bytes that equals a run of
    // the image, as the span that stands for it; nothing when there is none.
    std::optional<usbtrace::ImageSpan> longest(const std::uint8_t* data, std::size_t size) const;

private:
    // Every run of 2 * window - 1 bytes or more holds a whole aligned window of the image.
    static constexpr std::size_t window = (shortestRun + 1) / 2;

    const std::vector<std::uint8_t>& image_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> windows_; // hash -> offsets
};

struct StrippedTrace {
    std::string text;          // the whole new file
    std::size_t imageBytes = 0; // taken out
    int transfers = 0;          // that had bytes taken out
};

// The trace without the image's runs: each bulk OUT transfer's longest run (ImageRuns)
// becomes its "image" span, every line is encoded anew in its place, and one line
// naming the image follows the last, so every other line keeps its number. The result
// is read back and each line compared with the original, image bytes put back; a
// difference throws HException naming the line. Nothing found: imageBytes is 0.
StrippedTrace stripTrace(const usbtrace::Trace& trace, const std::vector<std::uint8_t>& image);

// The bytes of the trace's bulk OUT transfers that ImageRuns finds in the image: what
// stripping against it would take out.
std::size_t imageBytesIn(const usbtrace::Trace& trace, const std::vector<std::uint8_t>& image);

} // namespace probestool
