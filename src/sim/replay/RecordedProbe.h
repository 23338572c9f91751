// A trace read as the probes it recorded: for each probe, its appearances on the bus
// (one per arrival, as a restart into the loader makes a new one), each with the
// transfers the program made of it in the order they finished. What a replayed probe
// (ReplayedProbe.h) answers from. Built from a parsed trace alone, so a test or a
// fuzzer can call it without a bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/UsbTraceFormat.h"

namespace sim::replay {

struct Step {
    int line = 0;                // in the trace file
    usbtrace::Transfer transfer; // with the image's bytes put back in
    // An IN that brought the host nothing: the program's own time-out of a read, a
    // zero-length packet, an FTDI chip's status-only packet. A replay may answer the
    // program more or fewer of these than the trace holds.
    bool idle = false;
    // A standard request the program's listing made to read a string (sysfs lacked it):
    // a replay serves the listing itself, so these may or may not come again.
    bool optional = false;
    // The transfer was refused at submission; the libusb error it got.
    std::optional<std::string> notSubmitted;
};

struct Appearance {
    usbtrace::Device arrival; // identity and descriptors
    int arrivalLine = 0;
    std::vector<Step> steps;
    // The "left" line, and its time, when the trace saw it go.
    std::optional<int> leftLine;
    double leftMs = 0;
};

struct RecordedProbe {
    std::string name;   // the serial number, or "port <path>" for a probe without one
    bool ftdi = false;  // behind an FTDI chip: every IN packet starts with two status bytes
    std::vector<Appearance> appearances;

    // The lines a replay must reach: every transfer that is neither idle nor optional.
    std::size_t significantSteps() const;
};

// The probes of a trace, in the order they first arrived. image: the image a stripped
// trace leaves out (its bytes are put back into each step), null for a trace that is
// not stripped. Fails (with the line in error) for a trace that names no device, and
// for transfers of a device the trace never saw arrive: both mean a trace written
// before devices were recorded.
std::optional<std::vector<RecordedProbe>> recordedProbes(const usbtrace::Trace& trace,
                                                         const std::vector<std::uint8_t>* image, std::string& error);

} // namespace sim::replay
