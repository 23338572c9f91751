// The window as a Windows program, run under Wine: its poll walks the system's own
// SetupAPI (Wine has no probes, so it finds none) and paints the no-probe page, and a
// second copy hands its argument over the system's own named pipe. What needs a probe
// stays with the emulation's tests on Linux: only here does the window's Win32 code meet
// a real implementation of the calls above the device layer.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <functional>

#include "app/Program.h"
#include "app/Updater.h"
#include "app/UpdaterApplication.h"

namespace {

constexpr int hangMs = 60000;

UpdaterApplication& application()
{
    return *static_cast<UpdaterApplication*>(QCoreApplication::instance());
}

// Runs the event loop until condition holds; false once hangMs have passed.
bool processEventsUntil(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.hasExpired(hangMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// The program as a user starts it: from the folder that ships.
QString programInFolder()
{
    return QDir(QString::fromUtf8(QUORVANE_WINDOWS_FOLDER)).filePath("quorvane-update.exe");
}

} // namespace

TEST(WindowOnWindows, TheFirstPollFindsNoProbeThroughTheSystemAndPaintsTheNoProbePage)
{
    Updater window;
    theUpdater = &window;
    window.show();
    auto* status = window.findChild<QLabel*>("statusLabel");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(processEventsUntil([&] {
        return status->text() == "No devices connected, attach the Quorvane you wish to configure.";
    })) << "status: " << status->text().toStdString();
    EXPECT_FALSE(window.findChild<QGroupBox*>("hardwareBox")->isEnabled());
    EXPECT_FALSE(window.findChild<QGroupBox*>("firmwareBox")->isEnabled());
    auto* pages = window.findChild<QStackedWidget*>("pageStack");
    EXPECT_EQ(pages->currentWidget(), window.findChild<QWidget*>("blankPage"));

    // Painted, with text: a window that failed to draw grabs as one colour.
    const QImage picture = window.grab().toImage();
    ASSERT_FALSE(picture.isNull());
    QList<QRgb> colours;
    for (int y = 0; y < picture.height() && colours.size() < 3; y += 7)
        for (int x = 0; x < picture.width() && colours.size() < 3; x += 3)
            if (!colours.contains(picture.pixel(x, y)))
                colours << picture.pixel(x, y);
    EXPECT_GE(colours.size(), 3);
    // The picture of the page for the documentation, when asked for.
    const QString shot = qEnvironmentVariable("QUORVANE_SCREENSHOT");
    if (!shot.isEmpty()) {
        EXPECT_TRUE(picture.save(shot)) << shot.toStdString();
    }
    theUpdater = nullptr;
}

TEST(WindowOnWindows, ASecondCopyHandsItsFirstArgumentToTheRunningCopyOverThePipeAndLeavesWithZero)
{
    UpdaterApplication& app = application();
    ASSERT_FALSE(app.isRunning()) << "another copy of the program runs in this Wine prefix";
    ASSERT_TRUE(app.initialize(true));
    QWidget window;
    app.setMainWidget(&window);
    window.show();
    QStringList received;
    QObject::connect(&app, &SingleApplication::messageReceived, &app,
                     [&](const QString& message) { received << message; });

    QProcess copy;
    copy.setProcessChannelMode(QProcess::ForwardedChannels);
    copy.start(programInFolder(), {"probe.cfg", "second"});
    ASSERT_TRUE(copy.waitForStarted(hangMs)) << copy.errorString().toStdString();
    EXPECT_TRUE(processEventsUntil([&] { return copy.state() == QProcess::NotRunning; }))
        << "a second copy must leave at once";
    EXPECT_EQ(copy.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(copy.exitCode(), 0);
    EXPECT_TRUE(processEventsUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{"probe.cfg"});
    app.setMainWidget(nullptr);
}
