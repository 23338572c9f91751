// The bench file: which simulated probes are attached, in JSON. Parsing is separate
// from applying, so a fuzzer can call the parser alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/ProbeSpec.h"

namespace sim {

struct BenchProbe {
    ProbeSpec spec;
    bool plugged = true;
    std::string source; // the entry's JSON without "plugged", to tell changed probes from unchanged ones
};

struct BenchConfig {
    std::vector<BenchProbe> probes;
    std::string statePath; // empty: nothing persists; relative paths are relative to the bench file
};

// Parses a bench file's text. On failure returns nothing and sets error to one line
// naming the place and the problem, e.g. "probes[1].firmware: expected one of none,
// built-in, older, corrupt".
std::optional<BenchConfig> parseBenchConfig(const std::string& text, std::string& error);

} // namespace sim
