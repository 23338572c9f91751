// The probe lock on Linux: a listening unix socket in the abstract namespace, named after
// the probe. That namespace belongs to the kernel, not to a file system, so every user,
// session, service and environment of the computer meets the same name (it is per
// network namespace: a program boxed into a network of its own would not); nothing can
// be created in advance to stand in the way but a socket bound to the very name, and
// only one socket can be bound to it. The name goes when its socket closes, which the
// kernel does for a holder that ends however it ends. Who holds it comes from the
// kernel too: a connection to the socket carries its owner's process id and user
// (SO_PEERCRED), which no holder can make up, and the process's name is read from /proc.
#include "platform/ProbeLock.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>

namespace probelock {

struct ProbeLock::Held {
    int fd = -1;
};

void ProbeLock::HeldDeleter::operator()(Held* held) const
{
    delete held;
}

namespace {

// Connections that askers leave in the holder's queue (the holder never accepts them)
// until the queue is full; an asker after that learns that the probe is held, not by
// whom. The kernel caps this at net.core.somaxconn.
constexpr int askersQueued = 4096;

// The abstract name of a probe's lock: no leading NUL in the text (the address adds it),
// at most what sun_path holds after that NUL.
std::string socketName(const std::string& key)
{
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
    std::string name = "quorvane/probe/" + probeLockName(probeLockScope(), key);
    if (name.size() <= room)
        return name;
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char tail[24];
    std::snprintf(tail, sizeof tail, "#%016llx", static_cast<unsigned long long>(hash));
    return name.substr(0, room - 17) + tail;
}

socklen_t addressOf(const std::string& name, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: the abstract namespace, no file anywhere.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string userName(uid_t uid)
{
    char buffer[1024];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string programOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Who listens on the name, as the kernel tells it; nothing when no one does. A name that
// is bound but does not answer (a squatter's socket that does not listen, a full queue)
// is a holder who cannot be told.
std::optional<ProbeHolder> askHolder(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return ProbeHolder{};
    sockaddr_un address;
    const socklen_t size = addressOf(name, address);
    std::optional<ProbeHolder> holder;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        holder = ProbeHolder{};
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0)
            *holder = ProbeHolder{programOf(peer.pid), static_cast<std::uint32_t>(peer.pid), userName(peer.uid)};
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        holder = ProbeHolder{};
    } else {
        // Refused: either no one has the name, or a socket that does not listen does. A
        // bind tells them apart, and is let go of at once.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), size) != 0 && errno == EADDRINUSE)
                holder = ProbeHolder{};
            ::close(probe);
        }
    }
    ::close(fd);
    return holder;
}

} // namespace

ProbeHolder thisProgram()
{
    return ProbeHolder{program_invocation_short_name, static_cast<std::uint32_t>(::getpid()), userName(::geteuid())};
}

ProbeLock ProbeLock::tryTake(const std::string& key)
{
    ProbeLock lock;
    const std::string name = socketName(key);
    // Close-on-exec: a program this one starts must not keep the probe locked after it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lock.problem_ = std::string("cannot make the probe's lock: ") + std::strerror(errno);
        return lock;
    }
    sockaddr_un address;
    const socklen_t size = addressOf(name, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) {
            lock.state_ = State::busy;
            lock.heldBy_ = askHolder(name).value_or(ProbeHolder{});
        } else {
            lock.problem_ = std::string("cannot take the probe's lock: ") + std::strerror(error);
        }
        return lock;
    }
    // Listening is what lets others ask who holds it.
    if (::listen(fd, askersQueued) != 0) {
        // Held all the same; others just cannot tell by whom.
    }
    lock.state_ = State::held;
    lock.held_.reset(new Held{fd});
    return lock;
}

std::optional<ProbeHolder> ProbeLock::holder(const std::string& key)
{
    return askHolder(socketName(key));
}

void ProbeLock::release()
{
    if (held_) {
        ::close(held_->fd);
        held_.reset();
    }
    if (state_ == State::held)
        state_ = State::unavailable;
}

} // namespace probelock
