// The bench file: which simulated probes are attached, in JSON. Parsing is separate
// from applying, so a fuzzer can call the parser alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/ProbeSpec.h"

namespace sim {

// A HID interface beside the probe's own: the strings the device reports through
// hid.dll, in UTF-8; an absent one fails the request. The parser gives the serial the
// probe's own unless the bench names another.
struct BenchHid {
    std::optional<std::string> manufacturer = std::string("Quorvane");
    std::optional<std::string> product = std::string("Quorvane HID Probe");
    std::optional<std::string> serial;
};

// The other ways the host can reach the probe, besides its own driver.
struct BenchTransports {
    bool winUsb = false;
    bool libusb = false;
    std::optional<BenchHid> hid;
};

struct BenchProbe {
    ProbeSpec spec;
    BenchTransports transports;
    bool plugged = true;
    // The entry's JSON without "plugged", "faults" and "timing": what makes it this probe.
    // A change here replaces the probe; a change of the other three keeps it and its flash.
    std::string source;
    // Its faults and timing (bench-wide timing included), applied to the live probe when they change.
    std::string settings;
};

// Probes replayed from a trace (sim/replay): the trace's file and, if given, which of its
// probes (by serial number; all by default) and the image file a stripped trace leaves
// out (needed only when that image is not a built-in one). Relative paths are taken
// from the bench file's folder.
struct BenchReplay {
    std::string trace;
    std::optional<std::string> serial;
    std::string image;
    // The entry's JSON: a change replays it anew from its start.
    std::string source;
};

// A simulated system library taken away: all of it, or only some entry points.
struct BenchLibrary {
    bool missing = false;
    std::vector<std::string> missingEntryPoints;
};

// The libraries a bench can take away, by their file names.
inline const char* const benchLibraryNames[] = {"winusb.dll", "hid.dll", "libusb0.dll"};

struct BenchConfig {
    std::vector<BenchProbe> probes;
    std::vector<BenchReplay> replays;
    std::map<std::string, BenchLibrary> libraries; // by file name, one of benchLibraryNames
    // Where the probes' flash is kept: empty, nowhere; else a path relative to the bench
    // file's folder that stays inside it (sim/BenchState.h).
    std::string statePath;
};

// Parses a bench file's text. On failure returns nothing and sets error to one line
// naming the place and the problem, e.g. "probes[1].firmware: expected one of none,
// built-in, older, corrupt".
std::optional<BenchConfig> parseBenchConfig(const std::string& text, std::string& error);

} // namespace sim
