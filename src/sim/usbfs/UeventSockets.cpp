// A preload library that lets several processes on one umockdev testbed each hear its
// uevents (see UeventSockets.h): it wraps bind() of a netlink socket and, under the
// testbed's uevent lock, moves a live socket of another process out of the name
// umockdev is about to take, and removes the names of processes that have gone.
#include "sim/usbfs/UeventSockets.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

// Whether a process still listens at this uevent socket: connecting a datagram socket
// to a name whose socket has been closed is refused. Anything else counts as alive, so
// that nothing is removed on a doubt.
bool listening(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return true;
    std::strcpy(address.sun_path, path);
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    // The system call itself: umockdev's connect() may redirect paths.
    const long connected = ::syscall(SYS_connect, probe, &address, sizeof address);
    const int error = errno;
    ::close(probe);
    return connected == 0 || error != ECONNREFUSED;
}

bool fits(int written, std::size_t size)
{
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

bool ueventSocketName(const char* name)
{
    return std::strncmp(name, "event", 5) == 0 && name[5] >= '0' && name[5] <= '9';
}

// Makes the name event<fd> free for this process's socket without taking it from a
// process that still listens there, and removes the sockets of processes that have gone.
void makeRoom(const char* folder, int fd)
{
    char own[PATH_MAX];
    if (!fits(std::snprintf(own, sizeof own, "%s/event%d", folder, fd), sizeof own))
        return;
    DIR* entries = ::opendir(folder);
    if (entries == nullptr)
        return;
    while (const dirent* entry = ::readdir(entries)) {
        if (!ueventSocketName(entry->d_name))
            continue;
        char path[PATH_MAX];
        if (!fits(std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name), sizeof path))
            continue;
        struct stat status {};
        if (::lstat(path, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        if (!listening(path)) {
            ::unlink(path);
        } else if (std::strcmp(path, own) == 0) {
            // A name unique while the socket exists, and one the testbed still sends to.
            char aside[PATH_MAX];
            if (fits(std::snprintf(aside, sizeof aside, "%s-%llu", own, static_cast<unsigned long long>(status.st_ino)),
                     sizeof aside))
                ::rename(path, aside);
        }
    }
    ::closedir(entries);
}

} // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length)
{
    static const BindFunction next = reinterpret_cast<BindFunction>(::dlsym(RTLD_NEXT, "bind"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const char* folder = std::getenv("UMOCKDEV_DIR");
    if (address == nullptr || address->sa_family != AF_NETLINK || folder == nullptr || *folder == '\0')
        return next(fd, address, length);
    char lockPath[PATH_MAX];
    const int lock = fits(std::snprintf(lockPath, sizeof lockPath, "%s/%s", folder, sim::usbfs::ueventLockName),
                          sizeof lockPath)
                         ? ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                         : -1;
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    makeRoom(folder, fd);
    const int result = next(fd, address, length);
    const int error = errno;
    if (lock >= 0)
        ::close(lock); // lets the lock go
    errno = error;
    return result;
}
