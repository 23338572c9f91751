// Single instance over a per-user local socket, guarded by a lock file so that two
// copies started at the same moment cannot both become the running one.
#include "app/SingleApplication.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include "app/SingleInstanceMessage.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

constexpr char acknowledgement = '\x06';

QString userId()
{
#ifdef Q_OS_WIN
    return qEnvironmentVariable("USERNAME");
#else
    return QString::number(::getuid());
#endif
}

// The user's own runtime directory, where other users can neither read nor put files
// (the temporary directory only where there is none).
QString runtimeDirectory()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    QDir().mkpath(dir);
    return dir;
}

// Takes one message off the socket; false while it has not fully arrived, and for an
// announcement too long to be ours (the connection is dropped then).
bool readMessage(QLocalSocket* socket, QString& message)
{
    const qint64 wanted = singleinstance::messageHeaderBytes + singleinstance::maximumMessageBytes;
    const singleinstance::DecodedMessage decoded
        = singleinstance::decodeMessage(socket->peek(qMin(socket->bytesAvailable(), wanted)));
    switch (decoded.state) {
    case singleinstance::FrameState::incomplete:
        return false;
    case singleinstance::FrameState::refused:
        socket->abort();
        return false;
    case singleinstance::FrameState::complete:
        socket->skip(decoded.frameBytes);
        message = decoded.text;
        return true;
    }
    return false;
}

QString baseNameFor(const QString& key)
{
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QString("quorvane-%1-%2").arg(QString::fromLatin1(digest), userId());
}

} // namespace

SingleApplication::SingleApplication(const QString& key, int& argc, char** argv)
    : QApplication(argc, argv)
{
    serverName_ = serverNameFor(key);
    lock_ = std::make_unique<QLockFile>(runtimeDirectory() + '/' + baseNameFor(key) + ".lock");
    // Only a dead holder makes the lock stale, never its age: the program runs for days.
    lock_->setStaleLockTime(0);
    ownsLock_ = lock_->tryLock(0);
    if (ownsLock_ || lock_->error() == QLockFile::LockFailedError) {
        otherRunning_ = !ownsLock_;
    } else {
        // No lock file can be made (no writable runtime directory): ask the socket
        // instead, rather than mistaking the failure for a running copy.
        QLocalSocket socket;
        socket.connectToServer(serverName_);
        otherRunning_ = socket.waitForConnected(1000);
    }
}

QString SingleApplication::serverNameFor(const QString& key)
{
#ifdef Q_OS_WIN
    // A pipe name; the server admits this user only.
    return baseNameFor(key);
#else
    // A socket beside the lock file rather than in the shared temporary directory, where
    // another user could take the name first and receive what a second copy hands over.
    return runtimeDirectory() + '/' + baseNameFor(key);
#endif
}

SingleApplication::~SingleApplication()
{
    if (server_)
        server_->close();
    if (ownsLock_)
        lock_->unlock();
}

bool SingleApplication::sendMessage(const QString& message, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running copy may hold the lock but not listen yet: keep trying until the deadline.
    for (;;) {
        socket.connectToServer(serverName_);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
        if (deadline.hasExpired())
            return false;
    }
    socket.write(singleinstance::encodeMessage(message));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    char reply = 0;
    socket.getChar(&reply);
    socket.disconnectFromServer();
    return reply == acknowledgement;
}

bool SingleApplication::initialize(bool activate)
{
    if (server_)
        return true;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_)) {
        // Holding the lock, a socket left behind can only belong to a copy that died.
        if (!ownsLock_)
            return false;
        QLocalServer::removeServer(serverName_);
        if (!server_->listen(serverName_))
            return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleApplication::acceptConnection);
    if (activate)
        connect(this, &SingleApplication::messageReceived, this, &SingleApplication::activateMainWidget);
    return true;
}

void SingleApplication::acceptConnection()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            QString message;
            if (!readMessage(socket, message))
                return;
            socket->putChar(acknowledgement);
            socket->flush();
            emit messageReceived(message);
        });
    }
}

void SingleApplication::activateMainWidget()
{
    QWidget* widget = mainWidget_;
    if (!widget)
        return;
    widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
    widget->show();
    widget->raise();
    widget->activateWindow();
}
