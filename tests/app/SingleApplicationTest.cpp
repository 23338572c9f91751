// A second copy of the real program hands its first argument to the running copy (this
// test process, in a runtime directory of its own) and leaves with 0, without ever
// showing a window, whether the running copy answers or not.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "app/Program.h"
#include "app/UpdaterApplication.h"

namespace {

UpdaterApplication& application()
{
    return *static_cast<UpdaterApplication*>(QCoreApplication::instance());
}

// The real program as a separate process. Its lock file and socket live in the runtime
// directory it is given: this process's own unless a test passes another.
class ProgramCopy {
public:
    struct Outcome {
        int exitCode = -1;
        bool crashed = false;
        bool hung = false;
    };

    explicit ProgramCopy(const QString& runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtimeDirectory);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("QUORVANE_SIM");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
    }

    ~ProgramCopy() { stop(); }

    void start(const QStringList& arguments = {}) { process_.start(QUORVANE_UPDATE_EXECUTABLE, arguments); }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void stop()
    {
        if (running()) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Keeps this process's event loop running until the copy has ended, so that its
    // message can arrive here. A copy that never ends counts as hung, not as waited for.
    Outcome runToEnd(const QStringList& arguments)
    {
        Outcome outcome;
        QEventLoop loop;
        QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&process_, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            outcome.hung = true;
            loop.quit();
        });
        guard.start(60000);
        start(arguments);
        loop.exec();
        stop();
        outcome.exitCode = process_.exitCode();
        outcome.crashed = process_.exitStatus() != QProcess::NormalExit;
        return outcome;
    }

private:
    QProcess process_;
};

// Where a copy of the program listens when its runtime directory is `directory`.
QString serverNameIn(const QString& directory)
{
    return directory + '/' + QFileInfo(application().serverName()).fileName();
}

// Whether a copy listens at serverName, asking again until it does or a minute has passed.
bool listens(const QString& serverName, const ProgramCopy& copy)
{
    for (int attempt = 0; attempt < 600 && copy.running(); ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(serverName);
        if (socket.waitForConnected(100))
            return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace

TEST(SingleApplication, SecondCopyForwardsOnlyItsFirstArgumentAndTheWindowComesForward)
{
    UpdaterApplication& app = application();
    ASSERT_FALSE(app.isRunning());
    ASSERT_TRUE(app.initialize(true));
    QWidget window;
    app.setMainWidget(&window);
    QStringList received;
    QObject::connect(&app, &SingleApplication::messageReceived, &app,
                     [&](const QString& message) { received << message; });

    const struct {
        QStringList arguments;
        QString message;
    } cases[] = {
        {{}, ""},
        {{"probe.cfg"}, "probe.cfg"},
        {{"first word", "second", "third"}, "first word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join('|').toStdString());
        window.showMinimized();
        received.clear();
        const auto copy = ProgramCopy().runToEnd(c.arguments);
        EXPECT_FALSE(copy.hung) << "a second copy must leave at once";
        EXPECT_FALSE(copy.crashed);
        EXPECT_EQ(copy.exitCode, 0);
        EXPECT_EQ(received, QStringList{c.message});
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
    }
    app.setMainWidget(nullptr);
}

TEST(SingleApplication, ACopyThatDiedLeavesNothingThatStopsTheNextOne)
{
    // Copies of their own, away from this process.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    ProgramCopy crashed(directory.path());
    crashed.start();
    ASSERT_TRUE(listens(serverNameIn(directory.path()), crashed));
    // Killed outright: its lock file and socket stay behind.
    crashed.stop();

    ProgramCopy next(directory.path());
    next.start();
    EXPECT_TRUE(listens(serverNameIn(directory.path()), next))
        << "the next copy must take over, not hand over to a dead one";
    const auto second = ProgramCopy(directory.path()).runToEnd({"hello"});
    EXPECT_FALSE(second.hung);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(next.running());
}

TEST(SingleApplication, ASecondCopyLeavesWithZeroAndNoWindowWhenTheRunningCopyDoesNotAnswer)
{
    UpdaterApplication& app = application();
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "a running copy that takes the connection and never answers"
                               : "a running copy that is gone");
        QLocalServer stuck;
        if (listening) {
            ASSERT_TRUE(stuck.listen(app.serverName()));
        }
        const QWidgetList windowsBefore = QApplication::topLevelWidgets();

        // The program waits 5000 ms; a shorter wait shows the same outcome.
        EXPECT_EQ(runSecondCopy(app, "probe.cfg", 300), 0);
        EXPECT_EQ(QApplication::topLevelWidgets(), windowsBefore) << "a second copy shows nothing";
        if (listening) {
            ASSERT_TRUE(stuck.waitForNewConnection(1000));
            QLocalSocket* socket = stuck.nextPendingConnection();
            EXPECT_TRUE(socket->bytesAvailable() > 0 || socket->waitForReadyRead(1000)) << "the text was sent";
        }
    }
}
