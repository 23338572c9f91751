// A bench file applied to a bus: read when it changes (checked at every enumeration),
// probes plugged, replaced or removed to match, the simulated libraries it takes away
// withheld, and the probes' flash kept in an optional state file across runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "sim/BenchConfig.h"
#include "sim/UsbBus.h"

namespace sim {

class BenchFile {
public:
    BenchFile(UsbBus& bus, std::filesystem::path path);
    // Saves the state and gives back the libraries the bench withheld.
    ~BenchFile();
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;

    // Re-reads the file when its modification time or size changed and applies it;
    // saves the state file when a probe's flash changed. A file that cannot be read
    // or parsed leaves the bus as it was and sets lastError (cleared by a good read).
    void refresh();
    const std::string& lastError() const { return error_; }
    // Writes every probe's flash to the state file, if the bench names one.
    void saveState();

private:
    void apply(const BenchConfig& config);
    void attachTransports(Probe& probe, const BenchTransports& transports);
    // Takes away the libraries the bench names, giving back those it no longer names.
    void withholdLibraries(const std::map<std::string, BenchLibrary>& libraries);
    void loadState();
    std::filesystem::path statePath() const;

    UsbBus& bus_;
    std::filesystem::path path_;
    std::optional<std::filesystem::file_time_type> stamp_;
    std::uintmax_t size_ = 0;
    std::string error_;
    BenchConfig config_;
    // What this bench has withheld, to give back exactly that.
    std::map<std::string, BenchLibrary> withheld_;
    // Entry source per serial, to keep unchanged probes as they are.
    std::map<std::string, std::string> applied_;
    // Faults and timing per serial, as last applied to the live probe.
    std::map<std::string, std::string> appliedSettings_;
    // Saved flash per serial: product id and the bytes from the load address on.
    struct SavedFlash {
        std::uint16_t productId = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::map<std::string, SavedFlash> saved_;
    std::map<std::string, std::uint64_t> savedRevision_;
};

} // namespace sim
