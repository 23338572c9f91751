// A trace file read for replay: parsed, the image a stripped trace left out found (the
// file the bench names, or the built-in image with the digest the trace gives), and
// grouped into the probes it recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/replay/RecordedProbe.h"

namespace sim::replay {

// The largest trace read: a day at a station, many times over.
inline constexpr std::uint64_t largestTrace = 256u << 20;

// imagePath: the image file a stripped trace needs when its image is not a built-in
// one; empty: the built-in images are searched. On failure, error says why in one line
// that names the file (and the line, for a malformed one).
std::optional<std::vector<RecordedProbe>> readReplayTrace(const std::string& path, const std::string& imagePath,
                                                          std::string& error);

} // namespace sim::replay
