// A widget application that knows whether another copy with the same key runs, hands
// it a text, and brings its own main widget forward when a text arrives.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QLocalServer;
namespace singleinstance {
class InstanceLock;
}

class SingleApplication : public QApplication {
    Q_OBJECT

public:
    // Copies with the same key and user find each other; other users never do. They meet
    // in the user's private runtime directory only; without one this copy runs on its
    // own (isRunning() false, no server), and says so on stderr.
    SingleApplication(const QString& key, int& argc, char** argv);
    ~SingleApplication() override;

    // True when another copy with this key has been started and is still alive.
    bool isRunning() const { return otherRunning_; }

    // Delivers message to the running copy; false when it did not take it in time, or
    // when whoever answers is not a process of this user (then nothing is sent).
    bool sendMessage(const QString& message, int timeoutMs);

    // Becomes the copy that isRunning() finds; false for a copy without the lock. With
    // activate, every message received raises and activates the main widget. Messages
    // from processes of other users are refused unread.
    bool initialize(bool activate = true);

    void setMainWidget(QWidget* widget) { mainWidget_ = widget; }
    QWidget* mainWidget() const { return mainWidget_; }

    // Where the copies meet: a socket in the user's private runtime directory, where
    // the lock file lies too, or a pipe on Windows; the user id is part of it. Empty
    // when this copy runs on its own.
    const QString& serverName() const { return serverName_; }

public slots:
    void activateMainWidget();

signals:
    void messageReceived(const QString& message);

private:
    void acceptConnection();

    QString serverName_;
    std::unique_ptr<singleinstance::InstanceLock> lock_;
    bool ownsLock_ = false;
    bool otherRunning_ = false;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> mainWidget_;
};
