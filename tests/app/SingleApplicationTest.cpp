// A second copy of the real program hands its first argument to the running copy (this
// test process, under a key of its own) and leaves with 0, without ever showing a window.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "app/UpdaterApplication.h"

namespace {

UpdaterApplication& application()
{
    return *static_cast<UpdaterApplication*>(QCoreApplication::instance());
}

struct SecondCopy {
    int exitCode = -1;
    bool crashed = false;
    bool hung = false;
};

// Starts the program and keeps this copy's event loop running until it has ended, so
// that its message can arrive. A copy that never ends counts as hung, not as waited for.
SecondCopy runSecondCopy(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVANE_INSTANCE_KEY", QString("quorvane-test-%1").arg(QCoreApplication::applicationPid()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("QUORVANE_SIM");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);

    SecondCopy result;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        result.hung = true;
        loop.quit();
    });
    guard.start(60000);
    process.start(QUORVANE_UPDATE_EXECUTABLE, arguments);
    loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    return result;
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
        const SecondCopy copy = runSecondCopy(c.arguments);
        EXPECT_FALSE(copy.hung) << "a second copy must leave at once";
        EXPECT_FALSE(copy.crashed);
        EXPECT_EQ(copy.exitCode, 0);
        EXPECT_EQ(received, QStringList{c.message});
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
    }
    app.setMainWidget(nullptr);
}
