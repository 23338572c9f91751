// A bench's saved flash on disk: the probes' own files, their lock, the old state file.
#include "sim/BenchState.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/ReplacementFile.h"

namespace sim {

namespace {

// Another process holds the lock only while it reads or writes one file; one that
// holds it far longer is stopped or stuck, and this one carries on without saving.
constexpr auto lockPatience = std::chrono::seconds(5);

// A serial number as a file name: letters, digits, '-' and '_' as they are, every
// other byte as %XX, so no serial names another folder, a hidden file or "..".
std::string fileNameOf(const std::string& serial)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : serial) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            byte == '-' || byte == '_') {
            name.push_back(c);
        } else {
            name.push_back('%');
            name.push_back(digits[byte >> 4]);
            name.push_back(digits[byte & 0x0F]);
        }
    }
    return name + ".flash";
}

enum class ReadOutcome { absent, read, unusable };

// A file read whole, never through a link, never anything but a regular file, never
// more than maxSize bytes.
ReadOutcome readWhole(const std::filesystem::path& path, std::size_t maxSize, std::vector<std::uint8_t>& bytes,
                      struct stat& status, std::string& problem)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadOutcome::absent;
        problem = errno == ELOOP ? "is a symbolic link" : std::string("cannot be read: ") + std::strerror(errno);
        return ReadOutcome::unusable;
    }
    ReadOutcome outcome = ReadOutcome::read;
    if (::fstat(fd, &status) != 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        outcome = ReadOutcome::unusable;
    } else if (!S_ISREG(status.st_mode)) {
        problem = "is not a regular file";
        outcome = ReadOutcome::unusable;
    } else if (static_cast<std::uint64_t>(status.st_size) > maxSize) {
        problem = "is larger than any saved flash";
        outcome = ReadOutcome::unusable;
    } else {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                problem = std::string("cannot be read: ") + std::strerror(errno);
                outcome = ReadOutcome::unusable;
                break;
            }
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return outcome;
}

} // namespace

// The bench's lock, held for one read or write: shared to read, exclusive to write.
class BenchState::Lock {
public:
    Lock(BenchState& state, int operation) : state_(state)
    {
        if (state_.lockFile_ < 0) {
            // Read-only is enough for flock, and a FIFO planted here must not block the open.
            state_.lockFile_ = ::open(state_.lockPath_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                      0666);
            struct stat status {};
            if (state_.lockFile_ < 0 || ::fstat(state_.lockFile_, &status) != 0 || !S_ISREG(status.st_mode)) {
                problem_ = state_.lockFile_ >= 0 ? "is not a regular file"
                           : errno == ELOOP         ? "is a symbolic link"
                                                    : std::string("cannot be opened: ") + std::strerror(errno);
                if (state_.lockFile_ >= 0)
                    ::close(state_.lockFile_);
                state_.lockFile_ = -1;
                return;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + lockPatience;
        while (::flock(state_.lockFile_, operation | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                problem_ = std::string("cannot be locked: ") + std::strerror(errno);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                problem_ = "another process holds it locked";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held_ = true;
    }
    ~Lock()
    {
        if (held_)
            ::flock(state_.lockFile_, LOCK_UN);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool held() const { return held_; }
    // Why it is not held, as the one line that reports it.
    std::string problem() const { return state_.lockPath_.string() + ": " + problem_; }

private:
    BenchState& state_;
    bool held_ = false;
    std::string problem_;
};

BenchState::BenchState(const std::filesystem::path& folder, const std::string& name, Reporter report)
    : oldStatePath_(folder / name),
      probeFolder_(folder / (name + ".d")),
      lockPath_(folder / (name + ".lock")),
      report_(std::move(report))
{
}

BenchState::~BenchState()
{
    if (lockFile_ >= 0)
        ::close(lockFile_);
}

std::filesystem::path BenchState::probeFile(const std::string& serial) const
{
    return probeFolder_ / fileNameOf(serial);
}

BenchState::Stamp BenchState::stampOf(const std::filesystem::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    return {true,
            static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

void BenchState::problem(const std::string& key, const std::string& text)
{
    auto& said = reported_[key];
    if (said == text)
        return;
    said = text;
    if (report_)
        report_(text);
}

void BenchState::unusableFile(const std::string& serial, const std::string& why)
{
    const std::string path = probeFile(serial).string();
    problem(path, path + ": " + why + "; kept as it is: probe " + serial +
                      "'s flash is neither read from it nor saved while it is there");
}

void BenchState::solved(const std::string& key)
{
    reported_.erase(key);
}

const std::map<std::string, SavedFlash>& BenchState::oldStateFile()
{
    const Stamp now = stampOf(oldStatePath_);
    if (now == oldStateStamp_)
        return oldState_;
    oldStateStamp_ = now;
    oldState_.clear();
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    std::string why;
    // Its flash is hexadecimal text: twice the bytes, for every probe it holds.
    const ReadOutcome outcome = readWhole(oldStatePath_, 4 * flashfile::maxFileSize, bytes, status, why);
    if (outcome == ReadOutcome::absent) {
        solved(oldStatePath_.string());
        return oldState_;
    }
    if (outcome == ReadOutcome::read) {
        if (auto probes = readStateFile({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, why)) {
            oldState_ = std::move(*probes);
            solved(oldStatePath_.string());
            return oldState_;
        }
    }
    problem(oldStatePath_.string(), oldStatePath_.string() + ": " + why +
                                        "; kept as it is, and the probes it would hold start from the bench's firmware");
    return oldState_;
}

std::optional<SavedFlash> BenchState::load(const std::string& serial, std::uint16_t productId, std::uint32_t flashSize)
{
    const std::filesystem::path path = probeFile(serial);
    ProbeFile& entry = probes_[serial];
    // What this process wrote is no longer the probe's file, or is read back now.
    entry.writer.reset();
    entry.unusable = false;
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    std::string why;
    ReadOutcome outcome;
    {
        // Without a lock (a bench in a folder this user cannot write) the file is read
        // all the same: a record that another process is still writing shows as cut short.
        const Lock lock(*this, LOCK_SH);
        outcome = readWhole(path, flashfile::maxFileSize, bytes, status, why);
        entry.stamp = stampOf(path);
    }
    if (outcome == ReadOutcome::absent) {
        solved(path.string());
        const auto& old = oldStateFile();
        const auto found = old.find(serial);
        if (found == old.end() || found->second.productId != productId || found->second.bytes.size() > flashSize)
            return std::nullopt;
        return found->second;
    }
    if (outcome == ReadOutcome::read) {
        // A file saved for another variant is not this probe's flash (the bench now
        // names another variant for the serial); its next change replaces it.
        const std::optional<std::uint16_t> savedFor = flashfile::productIdOf(bytes, why);
        if (savedFor && *savedFor != productId) {
            solved(path.string());
            return std::nullopt;
        }
        if (auto contents = savedFor ? flashfile::read(bytes, flashSize, why) : std::nullopt) {
            solved(path.string());
            return std::move(contents->flash);
        }
    }
    entry.unusable = true;
    unusableFile(serial, why);
    return std::nullopt;
}

bool BenchState::changedElsewhere(const std::string& serial)
{
    ProbeFile& entry = probes_[serial];
    const Stamp now = stampOf(probeFile(serial));
    if (now == entry.stamp)
        return false;
    if (!now.exists) {
        // Removed: nothing to take up; the probe's next change writes it anew.
        entry.writer.reset();
        entry.stamp = now;
        entry.unusable = false;
        return false;
    }
    return true;
}

bool BenchState::makeProbeFolder()
{
    if (::mkdir(probeFolder_.c_str(), 0777) != 0 && errno != EEXIST) {
        problem(probeFolder_.string(), probeFolder_.string() + ": cannot be made: " + std::strerror(errno) +
                                           "; the flash is saved as soon as this is mended");
        return false;
    }
    struct stat status {};
    if (::lstat(probeFolder_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        problem(probeFolder_.string(), probeFolder_.string() + ": is not a folder of this user's; nothing is saved there");
        return false;
    }
    solved(probeFolder_.string());
    return true;
}

bool BenchState::saveWhole(const std::string& serial, std::uint16_t productId, std::span<const std::uint8_t> flash)
{
    const Lock lock(*this, LOCK_EX);
    if (!lock.held()) {
        problem(lockPath_.string(), lock.problem() + "; the flash is saved as soon as this is mended");
        return false;
    }
    solved(lockPath_.string());
    return saveWholeLocked(serial, probes_[serial], productId, flash);
}

bool BenchState::saveWholeLocked(const std::string& serial, ProbeFile& entry, std::uint16_t productId,
                                 std::span<const std::uint8_t> flash)
{
    const std::filesystem::path path = probeFile(serial);
    if (!makeProbeFolder())
        return false;
    const Stamp now = stampOf(path);
    const bool ours = entry.writer && now == entry.stamp;
    if (now.exists && !ours) {
        // Someone's file that is not a probe's saved flash stays for them to look at.
        std::vector<std::uint8_t> bytes;
        struct stat status {};
        std::string why;
        const ReadOutcome outcome = readWhole(path, flashfile::maxFileSize, bytes, status, why);
        if (outcome == ReadOutcome::unusable ||
            (outcome == ReadOutcome::read && !flashfile::productIdOf(bytes, why))) {
            entry.unusable = true;
            entry.stamp = now;
            unusableFile(serial, why);
            return false;
        }
    }
    entry.writer.reset();
    auto file = std::make_unique<files::ReplacementFile>(path, files::FileAccess::userDefault);
    file->write(flashfile::wholeFile(productId, flash));
    if (!file->commit()) {
        problem(path.string(), file->error() + "; the flash is saved as soon as this is mended");
        return false;
    }
    entry.writer = std::move(file);
    entry.appended = 0;
    entry.unusable = false;
    entry.stamp = stampOf(path);
    solved(path.string());
    return true;
}

bool BenchState::saveChange(const std::string& serial, std::uint16_t productId, std::span<const std::uint8_t> flash,
                            std::uint32_t offset, std::uint32_t length)
{
    const Lock lock(*this, LOCK_EX);
    if (!lock.held()) {
        problem(lockPath_.string(), lock.problem() + "; the flash is saved as soon as this is mended");
        return false;
    }
    solved(lockPath_.string());
    ProbeFile& entry = probes_[serial];
    const std::filesystem::path path = probeFile(serial);
    // Appending needs the file this process wrote, as it left it (not replaced, not
    // appended to by another), and records that have not outgrown the flash.
    if (!entry.writer || !entry.writer->ok() || stampOf(path) != entry.stamp || entry.appended > flash.size() ||
        std::uint64_t{offset} + length > flash.size())
        return saveWholeLocked(serial, entry, productId, flash);
    const std::span<const std::uint8_t> range = flash.subspan(offset, length);
    const bool erased = std::all_of(range.begin(), range.end(), [](std::uint8_t b) { return b == 0xFF; });
    const std::vector<std::uint8_t> record =
        erased ? flashfile::erasedRecord(offset, length) : flashfile::bytesRecord(offset, range);
    if (!entry.writer->write(record)) {
        // A record cut short ends the file's use for appending: the next save writes it whole.
        problem(path.string(), entry.writer->error() + "; the flash is saved as soon as this is mended");
        entry.writer.reset();
        return false;
    }
    entry.appended += record.size();
    entry.stamp = stampOf(path);
    solved(path.string());
    return true;
}

} // namespace sim
