// The probe lock on Linux: an open file description lock on a file of the user's
// private runtime directory. Such a lock belongs to the open file, not the process, so
// two takes conflict even within one process, it goes when the holder's descriptor
// closes (at its exit or death too), and F_OFD_GETLK asks about it without taking it.
#include "platform/ProbeLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/PrivateDirectory.h"

namespace probelock {

struct ProbeLock::Held {
    int fd = -1;
    std::filesystem::path path;
};

void ProbeLock::HeldDeleter::operator()(Held* held) const
{
    delete held;
}

namespace {

// How often a take starts over when the file it locked was replaced meanwhile.
constexpr int takeTries = 5;

std::optional<std::filesystem::path> lockPath(const std::string& key, std::string& problem)
{
    const auto directory = files::privateRuntimeDirectory("quorvane", problem);
    if (!directory)
        return std::nullopt;
    return *directory / ("probe-" + probeLockName(probeLockScope(), key) + ".lock");
}

flock wholeFile(short type)
{
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    return region;
}

std::string contents(int fd)
{
    char text[256];
    const ssize_t size = ::pread(fd, text, sizeof text, 0);
    return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

ProbeHolder thisProgram()
{
    return ProbeHolder{program_invocation_short_name, static_cast<std::uint32_t>(::getpid())};
}

ProbeLock ProbeLock::tryTake(const std::string& key)
{
    ProbeLock lock;
    const auto path = lockPath(key, lock.problem_);
    if (!path)
        return lock;
    for (int attempt = 0; attempt < takeTries; ++attempt) {
        // Never through a link: nobody but the user can write the directory, but a link
        // there must not make this write elsewhere.
        const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            lock.problem_ = path->string() + ": " + std::strerror(errno);
            return lock;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            lock.problem_ = path->string() + " is not a lock file of this user";
            return lock;
        }
        flock region = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &region) != 0) {
            const int error = errno;
            if (error == EAGAIN || error == EACCES) {
                lock.state_ = State::busy;
                lock.heldBy_ = parseHolderText(contents(fd));
            } else {
                lock.problem_ = path->string() + ": " + std::strerror(error);
            }
            ::close(fd);
            return lock;
        }
        // The holder before may have removed the file between our open and our lock;
        // then what we locked is no one's lock any more, and we start over.
        struct stat named {};
        if (::lstat(path->c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string text = holderText(thisProgram());
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            // Held all the same; others just cannot tell by whom.
        }
        lock.state_ = State::held;
        lock.held_.reset(new Held{fd, *path});
        return lock;
    }
    lock.problem_ = path->string() + " keeps being replaced";
    return lock;
}

std::optional<ProbeHolder> ProbeLock::holder(const std::string& key)
{
    std::string problem;
    const auto path = lockPath(key, problem);
    if (!path)
        return std::nullopt;
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    flock region = wholeFile(F_WRLCK);
    std::optional<ProbeHolder> holder;
    if (::fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK)
        holder = parseHolderText(contents(fd));
    ::close(fd);
    return holder;
}

void ProbeLock::release()
{
    if (held_) {
        // Removed while still locked, so a file that is there is always someone's to take.
        ::unlink(held_->path.c_str());
        ::close(held_->fd);
        held_.reset();
    }
    if (state_ == State::held)
        state_ = State::unavailable;
}

} // namespace probelock
