// A widget application that knows whether another copy with the same key runs, hands
// it a text, and brings its own main widget forward when a text arrives.
#pragma once

#include <QApplication>
#include <QLockFile>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QLocalServer;

class SingleApplication : public QApplication {
    Q_OBJECT

public:
    // Copies with the same key and user find each other; other users never do.
    SingleApplication(const QString& key, int& argc, char** argv);
    ~SingleApplication() override;

    // True when another copy with this key has been started and is still alive.
    bool isRunning() const { return otherRunning_; }

    // Delivers message to the running copy; false when it did not take it in time.
    bool sendMessage(const QString& message, int timeoutMs);

    // Becomes the copy that isRunning() finds. With activate, every message received
    // raises and activates the main widget.
    bool initialize(bool activate = true);

    void setMainWidget(QWidget* widget) { mainWidget_ = widget; }
    QWidget* mainWidget() const { return mainWidget_; }

    // Where the copies meet: a socket in the user's runtime directory (XDG_RUNTIME_DIR),
    // where the lock file lies too, or a pipe on Windows; the user id is part of it.
    const QString& serverName() const { return serverName_; }
    static QString serverNameFor(const QString& key);

public slots:
    void activateMainWidget();

signals:
    void messageReceived(const QString& message);

private:
    void acceptConnection();

    QString serverName_;
    std::unique_ptr<QLockFile> lock_;
    bool ownsLock_ = false;
    bool otherRunning_ = false;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> mainWidget_;
};
