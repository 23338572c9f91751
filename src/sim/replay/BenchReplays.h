// The probes a bench file's replay entries put on a bus: each entry's trace read (its
// paths taken from the bench's folder when relative), its probes picked by serial number
// when the entry names one, and one probe for each serial number across the bench: a
// simulated probe of that number stands and the replay is left out, and of two traces
// that recorded the same probe, the one that holds its transfers is replayed (a
// parallel run's workers each record every probe their listings saw, and the
// transfers of their own alone).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sim/BenchConfig.h"
#include "sim/replay/ReplayedProbe.h"

namespace sim::replay {

struct BenchReplayProbe {
    std::string traceName; // the trace's file name, as the replay's lines name it
    RecordedProbe probe;
};

struct BenchReplays {
    std::vector<BenchReplayProbe> probes;
    // Every entry was read and found what it asked for.
    bool complete = true;
};

// say gets one line for each problem: a trace that cannot be read, a serial number the
// trace lacks, a probe left out.
BenchReplays readBenchReplays(const std::vector<BenchReplay>& entries, const std::set<std::string>& simulatedSerials,
                              const std::filesystem::path& benchFolder, const Reporter& say);

} // namespace sim::replay
