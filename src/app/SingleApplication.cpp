// Single instance over a per-user local socket in the user's private runtime directory,
// guarded by a kernel lock so that two copies started at the same moment cannot both
// become the running one, and a crashed copy leaves nothing that stops the next.
#include "app/SingleApplication.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>
#include <cstdio>

#include "app/SingleInstanceMessage.h"
#include "app/SingleInstancePlatform.h"
#include "platform/PrivateDirectory.h"

using singleinstance::InstanceLock;

namespace {

constexpr char acknowledgement = '\x06';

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
    return QString("quorvane-%1-%2").arg(QString::fromLatin1(digest), singleinstance::userPart());
}

void say(const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(text));
}

} // namespace

SingleApplication::SingleApplication(const QString& key, int& argc, char** argv)
    : QApplication(argc, argv)
{
    // Never the shared temporary directory: another user could take the names there
    // first, make every start hand over to them and read what is handed over.
    std::string problem;
    const auto directory = files::privateRuntimeDirectory(problem);
    if (!directory) {
        say(QString("no private runtime directory (%1); not looking for a running copy")
                .arg(QString::fromStdString(problem)));
        return;
    }
    const QString place = QString::fromStdU16String(directory->u16string());
    const QString base = baseNameFor(key);
    lock_ = std::make_unique<InstanceLock>(place + '/' + base + ".lock");
    switch (lock_->state()) {
    case InstanceLock::State::taken:
        ownsLock_ = true;
        break;
    case InstanceLock::State::heldElsewhere:
        otherRunning_ = true;
        break;
    case InstanceLock::State::unavailable:
        say(lock_->problem() + "; not looking for a running copy");
        lock_.reset();
        return;
    }
    serverName_ = singleinstance::serverName(place, base);
}

SingleApplication::~SingleApplication()
{
    if (server_)
        server_->close();
}

bool SingleApplication::sendMessage(const QString& message, int timeoutMs)
{
    if (serverName_.isEmpty())
        return false;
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
    if (!singleinstance::peerIsThisUser(socket.socketDescriptor(), singleinstance::Peer::server)) {
        say(QString("%1 is served by another user's process; nothing handed over").arg(serverName_));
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
    if (!ownsLock_)
        return false;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_)) {
        // Holding the lock, a socket left behind can only belong to a copy that died.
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
        if (!singleinstance::peerIsThisUser(socket->socketDescriptor(), singleinstance::Peer::client)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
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
