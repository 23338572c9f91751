// A second copy of the real program hands its first argument to the running copy (this
// test process, under a key of its own) and leaves with 0, without ever showing a window.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "app/UpdaterApplication.h"

namespace {

UpdaterApplication& application()
{
    return *static_cast<UpdaterApplication*>(QCoreApplication::instance());
}

// The real program as a separate process, under a key that only this test uses.
class ProgramCopy {
public:
    struct Outcome {
        int exitCode = -1;
        bool crashed = false;
        bool hung = false;
    };

    explicit ProgramCopy(const QString& key)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUORVANE_INSTANCE_KEY", key);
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

QString ownKey()
{
    return QString("quorvane-test-%1").arg(QCoreApplication::applicationPid());
}

// Whether a copy under key listens, asking again until it does or a minute has passed.
bool listens(const QString& key, const ProgramCopy& copy)
{
    for (int attempt = 0; attempt < 600 && copy.running(); ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(SingleApplication::serverNameFor(key));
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
        const auto copy = ProgramCopy(ownKey()).runToEnd(c.arguments);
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
    const QString key = ownKey() + "-crash";
    ProgramCopy crashed(key);
    crashed.start();
    ASSERT_TRUE(listens(key, crashed));
    // Killed outright: its lock file and socket stay behind.
    crashed.stop();

    ProgramCopy next(key);
    next.start();
    EXPECT_TRUE(listens(key, next)) << "the next copy must take over, not hand over to a dead one";
    const auto second = ProgramCopy(key).runToEnd({"hello"});
    EXPECT_FALSE(second.hung);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(next.running());
}
