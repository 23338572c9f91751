// Where a bench keeps its probes' flash, between runs and between the processes that
// share it: a file per probe, each changed only by a process that changed that probe,
// under a lock that every process on the bench takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/SavedFlash.h"

namespace files {
class ReplacementFile;
}

namespace sim {

class BenchState {
public:
    // One line on a problem with the saved flash: what, and what happens now. Each is
    // said once, until the problem goes away.
    using Reporter = std::function<void(const std::string&)>;

    // The state `name` of the bench file in `folder`: a path relative to the folder
    // that stays inside it (the bench parser checks). Beside it:
    //   <name>.d/<serial>.flash   each probe's flash (sim/SavedFlash.h)
    //   <name>.lock               the lock, held only while a file is read or written
    //   <name>                    the single state file of earlier versions, still read
    //                             for probes without a file of their own, never written
    BenchState(const std::filesystem::path& folder, const std::string& name, Reporter report);
    ~BenchState();
    BenchState(const BenchState&) = delete;
    BenchState& operator=(const BenchState&) = delete;

    // What is saved for a probe of this variant with flashSize bytes of flash, or
    // nullopt when nothing is (or only flash saved for another variant), or what is
    // there cannot be used (said once; such a file is kept as it is and never
    // replaced, and the probe starts from the bench's firmware).
    std::optional<SavedFlash> load(const std::string& serial, std::uint16_t productId, std::uint32_t flashSize);

    // Whether another process wrote the probe's file since this one last read or wrote
    // it (load() then gives what it wrote).
    bool changedElsewhere(const std::string& serial);

    // Saves one loader command's change: the range [offset, offset + length) of the
    // flash as it now is, appended to the probe's file when the file is this process's
    // own and still as it left it, else with the whole flash (saveWhole). False when it
    // could not be saved (said once); the caller tries again with saveWhole.
    bool saveChange(const std::string& serial, std::uint16_t productId, std::span<const std::uint8_t> flash,
                    std::uint32_t offset, std::uint32_t length);
    // Writes the probe's file anew with the whole flash, replacing it whole, unless what
    // is there is not a probe's saved flash. False when it could not be saved (said once).
    bool saveWhole(const std::string& serial, std::uint16_t productId, std::span<const std::uint8_t> flash);

    // The probe's file (serial numbers are escaped into a file name).
    std::filesystem::path probeFile(const std::string& serial) const;

private:
    // What a path names, as far as telling a changed file from an unchanged one goes.
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t seconds = 0, nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct ProbeFile {
        Stamp stamp;  // as this process last read or wrote it
        bool unusable = false;
        // Open on the file this process wrote last, for appending to it.
        std::unique_ptr<files::ReplacementFile> writer;
        std::uint64_t appended = 0; // bytes of records since it was written whole
    };
    class Lock;

    bool saveWholeLocked(const std::string& serial, ProbeFile& entry, std::uint16_t productId,
                         std::span<const std::uint8_t> flash);
    bool makeProbeFolder();
    const std::map<std::string, SavedFlash>& oldStateFile();
    static Stamp stampOf(const std::filesystem::path& path);
    void problem(const std::string& key, const std::string& text);
    void solved(const std::string& key);
    // A probe's file that is not its saved flash: never read, never replaced.
    void unusableFile(const std::string& serial, const std::string& why);

    std::filesystem::path oldStatePath_;
    std::filesystem::path probeFolder_;
    std::filesystem::path lockPath_;
    Reporter report_;
    int lockFile_ = -1;
    std::map<std::string, ProbeFile> probes_;
    Stamp oldStateStamp_;
    std::map<std::string, SavedFlash> oldState_;
    std::map<std::string, std::string> reported_;
};

} // namespace sim
