// What the single instance needs of the system, the one place of the window where
// Windows and POSIX differ: the lock that tells a running copy, the name the copies meet
// under, and who is at the other end of a local connection.
#pragma once

#include <QString>
#include <QtGlobal>

namespace singleinstance {

// A lock that lasts while this process holds it and ends with the process, however it
// ends (a kernel lock, not a text to parse): a lock file left by a copy that crashed, or
// one whose contents are damaged, stops no one.
class InstanceLock {
public:
    enum class State {
        taken,         // this process is the running copy
        heldElsewhere, // another live process holds it
        unavailable,   // the lock cannot be had at all; problem() says why
    };

    explicit InstanceLock(const QString& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    const QString& problem() const { return problem_; }

private:
    qintptr handle_ = -1;
    State state_ = State::unavailable;
    QString problem_;
};

// The name a QLocalServer of this user listens under: a socket in the user's private
// directory, or on Windows a pipe, whose names all users share.
QString serverName(const QString& privateDirectory, const QString& baseName);

// Part of the names, so that two users' copies never pick the same one.
QString userPart();

enum class Peer { server, client };

// Whether the process at the other end of a connected local socket (its
// QLocalSocket::socketDescriptor()) runs as this process's user: the credentials the
// kernel recorded for the socket, or the owner of the pipe's server or client process.
bool peerIsThisUser(qintptr socketDescriptor, Peer peer);

} // namespace singleinstance
