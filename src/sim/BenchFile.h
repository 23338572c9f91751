// A bench file applied to a bus: read when it changes (checked at every enumeration),
// probes plugged, replaced or removed to match, the simulated libraries it takes away
// withheld, and the probes' flash kept in the bench's state as it changes, shared with
// the other processes on the bench (sim/BenchState.h). Probes replayed from traces are
// put on the bus too; each process replays them from the trace's start, and says
// through the reporter where its program parted from the trace, or how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/BenchConfig.h"
#include "sim/BenchState.h"
#include "sim/UsbBus.h"
#include "sim/replay/ReplayedProbe.h"

namespace sim {

class BenchFile {
public:
    BenchFile(UsbBus& bus, std::filesystem::path path);
    // Saves what could not be saved before, stops following the probes' flash and
    // gives back the libraries the bench withheld.
    ~BenchFile();
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;

    // Re-reads the file when its modification time or size changed and applies it; a
    // file that cannot be read or parsed leaves the bus as it was and sets lastError
    // (cleared by a good read). Then saves the flash that could not be saved at its
    // change, and takes up what other processes saved for the probes on the bus, as a
    // real probe shows another program's work.
    void refresh();
    const std::string& lastError() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    // Where problems with the saved flash go ("bench state ..."), one line each, said
    // once, and what the replays say ("replay of ..."); nowhere by default.
    void setReporter(BenchState::Reporter report) { report_ = std::move(report); }
    // Saves every probe whose flash changed since it was last saved or read: those a
    // save failed for, and those changed other than by a loader command (which are
    // saved as they happen). Probes this process did not change are never written.
    void saveState();

private:
    // A probe's flash as last saved or taken up by this process.
    struct Kept {
        std::uint64_t revision = 0;
        bool unsaved = false;
    };

    void apply(const BenchConfig& config);
    void applyReplays(const BenchConfig& config);
    void endReplays();
    void attachTransports(Probe& probe, const BenchTransports& transports);
    // Takes away the libraries the bench names, giving back those it no longer names.
    void withholdLibraries(const std::map<std::string, BenchLibrary>& libraries);
    // Loads what the state holds for the probe over its flash; false when it holds nothing usable.
    bool loadSaved(Probe& probe);
    void flashChanged(Probe& probe, std::uint32_t offset, std::uint32_t length);
    void takeUpOtherProcesses();

    UsbBus& bus_;
    std::filesystem::path path_;
    std::optional<std::filesystem::file_time_type> stamp_;
    std::uintmax_t size_ = 0;
    std::string error_;
    BenchConfig config_;
    BenchState::Reporter report_;
    std::unique_ptr<BenchState> state_;
    // What this bench has withheld, to give back exactly that.
    std::map<std::string, BenchLibrary> withheld_;
    // Entry source per serial, to keep unchanged probes as they are.
    std::map<std::string, std::string> applied_;
    // Faults and timing per serial, as last applied to the live probe.
    std::map<std::string, std::string> appliedSettings_;
    std::map<std::string, Kept> kept_;
    // The replay entries as last applied, and the probes they put on the bus.
    std::vector<std::string> replaySources_;
    std::vector<std::shared_ptr<replay::ReplayedProbe>> replays_;
};

} // namespace sim
