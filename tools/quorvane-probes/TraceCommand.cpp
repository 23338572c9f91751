// quorvane-probes trace: the summary of a USB trace for a bug report, and a copy of it
// without the firmware image's bytes. Files only: no probe, no device backend.
#include "ProbesCommands.h"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "TraceReport.h"
#include "firmware/FirmwareImageFile.h"

namespace probestool {

namespace {

// A trace of a day at a station is large, but not this large.
constexpr std::uint64_t largestTrace = std::uint64_t{1} << 30;

struct ReadTrace {
    usbtrace::Trace trace;
    std::size_t size = 0;
};

ReadTrace readTrace(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = readBoundedFile(path, largestTrace);
    std::string error;
    std::optional<usbtrace::Trace> trace =
        usbtrace::parseTrace(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
    if (!trace)
        throw HException(path + ": " + error);
    return {std::move(*trace), bytes.size()};
}

struct StripImage {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// The built-in images of the trace's probes' variants; of every variant when the trace
// names no supported probe.
std::vector<StripImage> builtInImages(const usbtrace::Trace& trace)
{
    std::vector<const FirmwareImageEntry*> rows;
    for (const usbtrace::Line& line : trace.lines) {
        const auto* device = std::get_if<usbtrace::Device>(&line.record);
        if (!device || device->event != usbtrace::Device::Event::arrived)
            continue;
        UsbDeviceInfo info;
        info.vendorId = device->vendorId;
        info.productId = device->productId;
        info.serial = device->serial.value_or("");
        const FirmwareImageEntry* row = findFirmwareImage(info);
        if (row && std::find(rows.begin(), rows.end(), row) == rows.end())
            rows.push_back(row);
    }
    if (rows.empty())
        for (const FirmwareImageEntry& row : firmwareCatalogue)
            rows.push_back(&row);
    std::vector<StripImage> images;
    for (const FirmwareImageEntry* row : rows)
        images.push_back({std::string("the built-in image of ") + row->name,
                          std::vector<std::uint8_t>(row->image, row->image + row->imageSize)});
    return images;
}

int summary(const ProbesCommandLine& line, std::ostream& out)
{
    const std::string& path = line.traceFiles[0];
    out << summariseTrace(readTrace(path).trace, path) << std::flush;
    // A summary cut short by a full disk would pass for a whole one.
    if (!out)
        throw HException("cannot write the summary of " + path + " to standard output");
    return 0;
}

int strip(const ProbesCommandLine& line, std::ostream& err)
{
    const std::string& path = line.traceFiles[0];
    const std::string& target = line.traceFiles[1];
    const ReadTrace read = readTrace(path);
    if (const usbtrace::Image* image = read.trace.image())
        throw HException(path + " is stripped already: the bytes of the image with SHA-256 " + image->sha256 +
                         " are left out of it");
    std::vector<StripImage> images;
    if (line.image)
        images.push_back({"the image file " + *line.image, readImageFile(*line.image).bytes});
    else
        images = builtInImages(read.trace);
    std::size_t chosen = 0;
    if (images.size() > 1) {
        // The format names one image per trace: the one the writes carry most of.
        std::vector<std::size_t> carried;
        for (const StripImage& image : images)
            carried.push_back(imageBytesIn(read.trace, image.bytes));
        chosen = static_cast<std::size_t>(std::max_element(carried.begin(), carried.end()) - carried.begin());
        if (carried[chosen] != 0)
            err << "the trace's writes carry " << carried[chosen] << " bytes of " << images[chosen].name
                << ", more than of any other built-in image the trace could hold; stripping against it\n";
    }
    const StripImage& image = images[chosen];
    const StrippedTrace stripped = stripTrace(read.trace, image.bytes);
    if (stripped.imageBytes == 0)
        throw HException("no write in " + path + " carries " +
                         (images.size() > 1 ? std::string("any built-in image it could hold") : image.name) +
                         " (runs of " + std::to_string(ImageRuns::shortestRun) + " bytes or more); " + target +
                         " not written");
    std::string error;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stripped.text.data());
    // A trace holds serial numbers: its copy is its owner's alone, as the trace is.
    if (!files::replaceFile(target, {bytes, stripped.text.size()}, files::FileAccess::ownerOnly, error))
        throw HException(error);
    err << path << ": " << read.size << " bytes; " << target << ": " << stripped.text.size() << " bytes, without "
        << stripped.imageBytes << " bytes of " << image.name << " in " << stripped.transfers
        << (stripped.transfers == 1 ? " transfer" : " transfers") << "\n";
    return 0;
}

} // namespace

int traceCommand(const ProbesCommandLine& line, std::ostream& out, std::ostream& err)
{
    return line.traceAction == "summary" ? summary(line, out) : strip(line, err);
}

} // namespace probestool
