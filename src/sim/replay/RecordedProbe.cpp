// Grouping a trace's lines into probes and their appearances.
#include "sim/replay/RecordedProbe.h"

#include <map>

#include "link/DataLinkFactory.h"
#include "link/FtdiFraming.h"

namespace sim::replay {

namespace {

// Turns a flat list of trace lines into probes, each with its appearances and their steps.
// recordedProbes walks the lines once, keeping a map from device name to the appearance that name
// stands for at that point; arrival lines open an appearance, left lines close it, and transfers
// are added to the open one. Transfers that come before their arrival are held back until it is
// read. stepOf converts each transfer and marks those a replay need not match, which
// significantSteps then leaves out.
constexpr std::uint8_t requestTypeMask = 0x60; // standard, class, vendor
constexpr std::uint8_t getDescriptor = 6;

// Without a serial number the name joins the device name up to its dash with the port path: device
// 3-12 on port path 1.4 becomes "port 3-1.4". Arrivals that differ only after the dash are thus
// the same probe.
std::string probeName(const usbtrace::Device& arrival)
{
    if (arrival.serial && !arrival.serial->empty())
        return *arrival.serial;
    return "port " + arrival.device.substr(0, arrival.device.find('-')) + "-" + arrival.portPath;
}

Step stepOf(const usbtrace::Line& line, const usbtrace::Transfer& transfer, const std::vector<std::uint8_t>* image,
            bool ftdi)
{
    Step step;
    step.line = line.number;
    step.transfer = transfer;
    // Once the bytes are filled in, the image reference is dropped, so later readers find the data
    // in the step alone.
    if (image && transfer.image) {
        step.transfer.bytes = usbtrace::fullBytes(transfer, *image);
        step.transfer.image.reset();
    }
    constexpr std::string_view refused = "not submitted: ";
    // A prefix test: "not submitted: LIBUSB_ERROR_IO" leaves "LIBUSB_ERROR_IO", while other
    // results leave notSubmitted empty.
    if (transfer.result.rfind(refused, 0) == 0)
        step.notSubmitted = transfer.result.substr(refused.size());
    const bool bulkIn = !transfer.control && transfer.in;
    const bool quietResult = transfer.result == "completed" || transfer.result == "cancelled" ||
                             transfer.result == "timed_out";
    // A bulk read that stalled with no data is not idle, because its result is not a quiet one,
    // and so it must still be matched.
    step.idle = bulkIn && !step.notSubmitted && quietResult &&
                (transfer.actual == 0 || (ftdi && transfer.actual <= ftdiStatusBytes));
    // Request type 0x80 masks to 0, a standard request, so with request 6 it is optional; 0xC0
    // masks to 0x40, a vendor request, and is not.
    step.optional = transfer.control && (transfer.requestType() & requestTypeMask) == 0 &&
                    transfer.request() == getDescriptor;
    return step;
}

} // namespace

std::size_t RecordedProbe::significantSteps() const
{
    std::size_t count = 0;
    for (const Appearance& appearance : appearances)
        for (const Step& step : appearance.steps)
            count += !step.idle && !step.optional;
    return count;
}

std::optional<std::vector<RecordedProbe>> recordedProbes(const usbtrace::Trace& trace,
                                                         const std::vector<std::uint8_t>* image, std::string& error)
{
    std::vector<RecordedProbe> probes;
    // Where each device name's transfers go: the appearance it names now.
    struct Place {
        // Indexes, not pointers, because both vectors grow during the walk and may move their
        // elements.
        std::size_t probe;
        std::size_t appearance;
    };
    std::map<std::string, Place> current;
    // Transfers of a name not yet announced: the listing reads a probe's strings before
    // the line of its arrival is written.
    std::map<std::string, std::vector<std::pair<const usbtrace::Line*, const usbtrace::Transfer*>>> early;

    for (const usbtrace::Line& line : trace.lines) {
        if (const auto* device = std::get_if<usbtrace::Device>(&line.record)) {
            if (device->event == usbtrace::Device::Event::left) {
                const auto found = current.find(device->device);
                // A left line for a name with no open appearance is ignored.
                if (found != current.end()) {
                    Appearance& appearance = probes[found->second.probe].appearances[found->second.appearance];
                    appearance.leftLine = line.number;
                    appearance.leftMs = device->timeMs;
                    current.erase(found);
                }
                continue;
            }
            const std::string name = probeName(*device);
            std::size_t index = 0;
            // The search ends at probes.size() when the name is new, and appending there keeps the
            // probes in order of first arrival.
            while (index < probes.size() && probes[index].name != name)
                ++index;
            if (index == probes.size()) {
                RecordedProbe probe;
                probe.name = name;
                probe.ftdi = dataLinkTransport(device->productId) == DataLinkTransport::ftdiChip;
                probes.push_back(std::move(probe));
            }
            RecordedProbe& probe = probes[index];
            // A probe seen again without a line of its leaving (the trace began or the
            // listing missed it): the earlier appearance has ended all the same.
            for (auto it = current.begin(); it != current.end();)
                it = it->second.probe == index ? current.erase(it) : std::next(it);
            Appearance appearance;
            appearance.arrival = *device;
            appearance.arrivalLine = line.number;
            // Held transfers could not be converted earlier, since the idle test needs to know
            // whether the probe is behind an FTDI chip. They go in ahead of later transfers, in
            // trace order.
            for (const auto& [earlyLine, transfer] : early[device->device])
                appearance.steps.push_back(stepOf(*earlyLine, *transfer, image, probe.ftdi));
            early.erase(device->device);
            probe.appearances.push_back(std::move(appearance));
            current[device->device] = Place{index, probe.appearances.size() - 1};
            continue;
        }
        const auto* transfer = std::get_if<usbtrace::Transfer>(&line.record);
        if (!transfer)
            continue;
        const auto found = current.find(transfer->device);
        if (found == current.end()) {
            // Also catches transfers that follow a left line; they join the name's next arrival,
            // or fail the trace if there is none. The pointers refer into trace.lines, which does
            // not change during the call.
            early[transfer->device].emplace_back(&line, transfer);
            continue;
        }
        RecordedProbe& probe = probes[found->second.probe];
        probe.appearances[found->second.appearance].steps.push_back(stepOf(line, *transfer, image, probe.ftdi));
    }
    // One leftover transfer fails the whole trace. The map is sorted by name as text, so the
    // device reported is the first by name, "1-10" before "1-9", not the one with the earliest
    // line.
    for (const auto& [name, lines] : early) {
        if (lines.empty())
            continue;
        error = "line " + std::to_string(lines.front().first->number) + ": a transfer of device " + name +
                ", which the trace never saw arrive" +
                (probes.empty() ? " (a trace written before traces recorded the probes cannot be replayed)" : "");
        return std::nullopt;
    }
    // Reached only when the trace held no transfers either, as those would have failed above.
    if (probes.empty()) {
        error = "the trace records no probe";
        return std::nullopt;
    }
    return probes;
}

} // namespace sim::replay
