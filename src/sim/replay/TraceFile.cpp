// Reading a trace for replay.
#include "sim/replay/TraceFile.h"

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFile.h"
#include "firmware/Sha256.h"
#include "link/HException.h"

namespace sim::replay {

namespace {

// The built-in image whose digest the trace names, or nothing.
std::optional<std::vector<std::uint8_t>> builtInImage(const std::string& sha256)
{
    // The catalogue is hashed afresh, row by row, until one matches. The comparison is of text, so
    // the trace must spell its digest exactly as sha256Hex does.
    for (const FirmwareImageEntry& row : firmwareCatalogue)
        if (sha256Hex(row.image, row.imageSize) == sha256)
            return std::vector<std::uint8_t>(row.image, row.image + row.imageSize);
    return std::nullopt;
}

} // namespace

// Works in four stages: bounded read, parse, finding the image, grouping into probes. The first
// stage to fail ends the read with nothing returned; error is written only then and stays as it
// was on success.
std::optional<std::vector<RecordedProbe>> readReplayTrace(const std::string& path, const std::string& imagePath,
                                                          std::string& error)
{
    std::string text;
    try {
        const std::vector<std::uint8_t> bytes = readBoundedFile(path, largestTrace);
        text.assign(bytes.begin(), bytes.end());
    } catch (const HException& e) {
        error = e.message();
        return std::nullopt;
    }
    std::string problem;
    const std::optional<usbtrace::Trace> trace = usbtrace::parseTrace(text, problem);
    if (!trace) {
        error = path + ": " + problem;
        return std::nullopt;
    }
    // Stays empty when the trace left no image out; imagePath is then not even opened.
    std::optional<std::vector<std::uint8_t>> image;
    if (const usbtrace::Image* left = trace->image()) {
        if (!imagePath.empty()) {
            try {
                image = readBoundedFile(imagePath, largestFirmwareFlashSize());
            } catch (const HException& e) {
                error = e.message();
                return std::nullopt;
            }
            // A file that reads well may still be the wrong image, so its digest must equal the
            // trace's before its bytes stand in for the ones left out.
            if (sha256Hex(image->data(), image->size()) != left->sha256) {
                error = path + ": the image it leaves out has SHA-256 " + left->sha256 + ", and " + imagePath +
                        " is another";
                return std::nullopt;
            }
        } else {
            image = builtInImage(left->sha256);
            if (!image) {
                error = path + ": the image it leaves out (SHA-256 " + left->sha256 +
                        ") is none of the built-in ones; name its file in the bench entry's \"image\"";
                return std::nullopt;
            }
        }
    }
    // Null tells recordedProbes that there is no image to fill in. Both the trace and the image
    // are locals that end with this function.
    std::optional<std::vector<RecordedProbe>> probes = recordedProbes(*trace, image ? &*image : nullptr, problem);
    if (!probes)
        error = path + ": " + problem;
    return probes;
}

} // namespace sim::replay
