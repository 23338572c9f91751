// Replacing a file whole with POSIX calls: an exclusive, unguessable temporary in the
// target's directory, fsync, rename, and an fsync of the directory for the new name.
#include "platform/ReplacementFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

std::string randomSuffix()
{
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device source;
    std::string suffix;
    for (int i = 0; i < 12; ++i)
        suffix.push_back(digits[source() % (sizeof digits - 1)]);
    return suffix;
}

std::filesystem::path directoryOf(const std::filesystem::path& target)
{
    const std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

ReplacementFile::ReplacementFile(std::filesystem::path target, FileAccess access) : target_(std::move(target))
{
    // Keep the permissions of a regular file being replaced (a restamped image stays
    // executable or group-readable as it was); a link at the target is not followed.
    mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0666;
    struct stat existing {};
    const bool keepMode = access == FileAccess::userDefault && ::lstat(target_.c_str(), &existing) == 0 &&
                          S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid();
    const std::string stem = "." + target_.filename().string() + ".";
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = directoryOf(target_) / (stem + randomSuffix());
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        temporary_.clear();
        fail("cannot create a file beside it", errno);
        return;
    }
    if (keepMode && ::fchmod(fd_, existing.st_mode & 07777) != 0)
        fail("cannot set its permissions", errno);
}

ReplacementFile::~ReplacementFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
}

bool ReplacementFile::fail(const std::string& what, int code)
{
    if (error_.empty())
        error_ = target_.string() + ": " + what + ": " + std::strerror(code);
    return false;
}

bool ReplacementFile::write(const void* data, std::size_t size)
{
    if (!ok())
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot write", errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplacementFile::commit()
{
    if (!ok())
        return false;
    if (committed_)
        return true;
    if (::fsync(fd_) != 0)
        return fail("cannot write", errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        return fail("cannot replace it", errno);
    committed_ = true;
    // The new name reaches the disk too; a directory that cannot be synced (some file
    // systems refuse) leaves the file written all the same.
    const int directory = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

} // namespace files
