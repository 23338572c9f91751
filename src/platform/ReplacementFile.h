// Files the programs write for their user, replaced whole: the new content goes to a
// fresh file beside the target, reaches the disk, and only then takes the target's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace files {

enum class FileAccess {
    // As the user's other files: the umask's choice, or the permissions of the file
    // being replaced.
    userDefault,
    // Readable and writable by the owner alone (traces that may hold device data).
    ownerOnly,
};

// A new, empty file in the target's directory, created exclusively under a name no one
// can guess in advance: never an existing file, never through a symbolic link. Until
// commit() the target is untouched; a ReplacementFile destroyed without a commit
// removes what it wrote, so a failed or interrupted write leaves the old file as it was.
class ReplacementFile {
public:
    ReplacementFile(std::filesystem::path target, FileAccess access);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False once anything failed; error() then says what, naming the target.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Writes all of it or fails.
    bool write(const void* data, std::size_t size);
    bool write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
    // Flushes the file to the disk and renames it over the target (which, if it is a
    // symbolic link, is replaced itself, not followed). The object stays open on the
    // file under its new name: later writes append to it (a trace that is written as
    // the program runs is committed at once, so it survives a crash).
    bool commit();

private:
    bool fail(const std::string& what, int code);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::string error_;
    bool committed_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Replaces target with bytes (a ReplacementFile written and committed). On failure the
// old file is left as it was and error says why.
bool replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, FileAccess access,
                 std::string& error);

} // namespace files
