// Choosing the probes a bench's replay entries replay.
#include "sim/replay/BenchReplays.h"

#include <algorithm>

#include "sim/replay/TraceFile.h"

namespace sim::replay {

// Reads the trace of each entry in turn and gathers its probes into one list without repeated
// names. A problem is told through say and the loop goes on, so one unreadable trace does not cost
// the others. Entry order matters, as it decides which of two useful recordings is kept.
BenchReplays readBenchReplays(const std::vector<BenchReplay>& entries, const std::set<std::string>& simulatedSerials,
                              const std::filesystem::path& benchFolder, const Reporter& say)
{
    const auto inFolder = [&benchFolder](const std::string& name) {
        const std::filesystem::path given(name);
        return (given.is_relative() ? benchFolder / given : given).string();
    };
    BenchReplays chosen;
    for (const BenchReplay& entry : entries) {
        std::string error;
        // An empty image name is passed on as it is; joined to the bench folder it would name the
        // folder itself.
        auto recorded = readReplayTrace(inFolder(entry.trace), entry.image.empty() ? "" : inFolder(entry.image), error);
        if (!recorded) {
            say("replay: " + error);
            chosen.complete = false;
            continue;
        }
        const std::string traceName = std::filesystem::path(entry.trace).filename().string();
        bool found = false;
        for (RecordedProbe& probe : *recorded) {
            if (entry.serial && probe.name != *entry.serial)
                continue;
            // Set before the duplicate checks, so a probe left out as a duplicate still counts as
            // found and complete stays true.
            found = true;
            // Two devices with one serial number would be one probe to the program.
            if (simulatedSerials.count(probe.name)) {
                say("replay of " + traceName + ": probe " + probe.name + " is on the bench already; not replayed");
                continue;
            }
            const auto same = std::find_if(chosen.probes.begin(), chosen.probes.end(),
                                           [&probe](const BenchReplayProbe& p) { return p.probe.name == probe.name; });
            // With 0 significant steps earlier and 40 now, the new recording takes the old one's
            // place. With 40 earlier and 0 now, the new one is dropped silently; with 40 and 12,
            // the first stays and the drop is reported.
            if (same == chosen.probes.end()) {
                chosen.probes.push_back({traceName, std::move(probe)});
            } else if (same->probe.significantSteps() == 0) {
                *same = {traceName, std::move(probe)}; // the earlier trace only saw it listed
            } else if (probe.significantSteps() > 0) {
                say("replay of " + traceName + ": probe " + probe.name + " is replayed from " + same->traceName +
                    " already; not replayed");
            }
        }
        if (!found && entry.serial) {
            say("replay of " + traceName + ": the trace has no probe " + *entry.serial);
            chosen.complete = false;
        }
    }
    return chosen;
}

} // namespace sim::replay
