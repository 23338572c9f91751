// The user's private runtime directory on POSIX systems, checked with lstat so that a
// link or a directory planted by someone else is never taken for ours.
#include "platform/PrivateDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// Why path cannot serve as a private directory of this user, or empty when it can.
// With narrow set, a directory of ours that others may enter is narrowed to 0700.
std::string unfitness(const std::filesystem::path& path, bool narrow)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return path.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return path.string() + " is not a directory";
    if (status.st_uid != ::geteuid())
        return path.string() + " belongs to another user";
    if ((status.st_mode & 077) != 0) {
        if (!narrow)
            return path.string() + " is open to other users";
        if (::chmod(path.c_str(), 0700) != 0)
            return path.string() + " is open to other users and cannot be closed: " + std::strerror(errno);
    }
    return {};
}

std::string userName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return std::to_string(::geteuid());
}

// Creates path with mode 0700 unless it exists, then checks that it is ours alone.
std::string makePrivate(const std::filesystem::path& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + path.string() + ": " + std::strerror(errno);
    return unfitness(path, true);
}

} // namespace

std::optional<std::filesystem::path> privateRuntimeDirectory(std::string& problem)
{
    problem.clear();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        if (unfitness(runtime, false).empty())
            return std::filesystem::path(runtime);
    }
    const char* temporary = std::getenv("TMPDIR");
    const std::filesystem::path base = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
    const std::filesystem::path fallback = base / ("runtime-" + userName());
    problem = makePrivate(fallback);
    if (!problem.empty())
        return std::nullopt;
    return fallback;
}

std::optional<std::filesystem::path> privateRuntimeDirectory(const std::string& subdirectory, std::string& problem)
{
    const auto base = privateRuntimeDirectory(problem);
    if (!base)
        return std::nullopt;
    const std::filesystem::path path = *base / subdirectory;
    problem = makePrivate(path);
    if (!problem.empty())
        return std::nullopt;
    return path;
}

} // namespace files
