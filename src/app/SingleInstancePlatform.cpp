// The single instance's calls into the system: a kernel lock on a file, the local
// socket's name, and the peer's credentials (SO_PEERCRED; on Windows the user of the
// pipe's server or client process).
#include "app/SingleInstancePlatform.h"

#ifdef Q_OS_WIN
#include <vector>
// Last: nothing after it may meet its min and max macros.
#include <windows.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace singleinstance {

#ifdef Q_OS_WIN

namespace {

// The security identifier of the user a process runs as; empty when it cannot be read.
std::vector<BYTE> userOf(DWORD processId)
{
    std::vector<BYTE> sid;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr)
        return sid;
    HANDLE token = nullptr;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            const auto* first = static_cast<const BYTE*>(user->User.Sid);
            sid.assign(first, first + ::GetLengthSid(user->User.Sid));
        }
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
    return sid;
}

} // namespace

InstanceLock::InstanceLock(const QString& path)
{
    // Shared opening, so that another opener of the file (an indexer, a virus scanner)
    // is never taken for a running copy; the lock is a byte-range lock that only a copy
    // of this program takes, and the system drops it with the handle when its holder
    // ends, however it ends.
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        problem_ = QString("cannot open %1 (error %2)").arg(path).arg(::GetLastError());
        return;
    }
    OVERLAPPED whole = {};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        handle_ = reinterpret_cast<qintptr>(file);
        state_ = State::taken;
        return;
    }
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        state_ = State::heldElsewhere;
        return;
    }
    problem_ = QString("cannot lock %1 (error %2)").arg(path).arg(error);
}

InstanceLock::~InstanceLock()
{
    if (state_ == State::taken)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

QString serverName(const QString& /*privateDirectory*/, const QString& baseName)
{
    return baseName;
}

QString userPart()
{
    // The user's security identifier, which no other account shares and no
    // environment variable can change (a user name can be set by anyone to anything).
    const std::vector<BYTE> sid = userOf(::GetCurrentProcessId());
    if (sid.empty())
        return QString();
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text))
        return QString();
    const QString part = QString::fromWCharArray(text);
    ::LocalFree(text);
    return part;
}

bool peerIsThisUser(qintptr socketDescriptor, Peer peer)
{
    HANDLE pipe = reinterpret_cast<HANDLE>(socketDescriptor);
    ULONG processId = 0;
    const BOOL known = peer == Peer::server ? ::GetNamedPipeServerProcessId(pipe, &processId)
                                            : ::GetNamedPipeClientProcessId(pipe, &processId);
    if (!known)
        return false;
    const std::vector<BYTE> theirs = userOf(processId);
    return !theirs.empty() && theirs == userOf(::GetCurrentProcessId());
}

#else

InstanceLock::InstanceLock(const QString& path)
{
    const QByteArray name = path.toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem_ = QString("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        handle_ = fd;
        state_ = State::taken;
        return;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        state_ = State::heldElsewhere;
        return;
    }
    problem_ = QString("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

InstanceLock::~InstanceLock()
{
    if (state_ == State::taken)
        ::close(static_cast<int>(handle_));
}

QString serverName(const QString& privateDirectory, const QString& baseName)
{
    return privateDirectory + '/' + baseName;
}

QString userPart()
{
    return QString::number(::geteuid());
}

bool peerIsThisUser(qintptr socketDescriptor, Peer /*peer*/)
{
    // The kernel keeps the credentials of whoever connected, or of the listener.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

#endif

} // namespace singleinstance
