// Close requests the way a desktop makes them: the real program as a process on an Xvfb
// display of the test's own, under the openbox window manager, installing into a
// simulated probe on the steady clock; the window manager asks the window to close
// (wmctrl's _NET_CLOSE_WINDOW, which openbox turns into WM_DELETE_WINDOW, as the title
// bar's close button does).
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <iostream>
#include <memory>

#include "app/Updater.h"
#include "page/PageHost.h"
#include "support/SimBench.h"

namespace {

constexpr int hangMs = 120000;

// Polls until condition holds; false once hangMs have passed (a hang, not a verdict on speed).
bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.hasExpired(hangMs))
            return false;
        QThread::msleep(100);
    }
    return true;
}

// One short-lived tool of the window system; its standard output, and its exit code.
struct ToolRun {
    int exitCode = -1;
    QString out;
};

ToolRun runTool(const QProcessEnvironment& env, const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForFinished(hangMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    return run;
}

// QProcess learns of a child's end only when asked to wait; this asks without waiting.
bool running(QProcess& process)
{
    process.waitForFinished(0);
    return process.state() != QProcess::NotRunning;
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

// An Xvfb server on a display number it picks itself (-displayfd), with openbox managing
// its windows. Both end with the session, whatever the test's outcome.
class WindowSystem {
public:
    explicit WindowSystem(const QString& home)
    {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "wmctrl"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                problem_ += QString(" %1").arg(tool);
        }
        if (!problem_.isEmpty()) {
            problem_ = "missing" + problem_ + " (scripts/setup test installs them)";
            return;
        }
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        // The server writes its display number once it accepts connections.
        server_.waitForStarted();
        while (!server_.canReadLine() && server_.waitForReadyRead(hangMs)) {
        }
        if (!server_.canReadLine()) {
            problem_ = "Xvfb did not start";
            return;
        }
        display_ = ':' + QString::fromLatin1(server_.readLine()).trimmed();

        env_ = QProcessEnvironment::systemEnvironment();
        env_.remove("WAYLAND_DISPLAY");
        env_.insert("DISPLAY", display_);
        // openbox and Qt keep their settings and caches in the test's folder.
        env_.insert("HOME", home);
        env_.insert("XDG_CONFIG_HOME", home + "/config");
        env_.insert("XDG_CACHE_HOME", home + "/cache");
        env_.insert("XDG_DATA_HOME", home + "/data");
        // This desktop has no session bus. Unset, the address makes libdbus try to start
        // one through the display, which leaks and leaves the sanitizers' run failing.
        env_.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        manager_.setProcessEnvironment(env_);
        manager_.setStandardOutputFile(QProcess::nullDevice());
        manager_.setStandardErrorFile(QProcess::nullDevice());
        manager_.start("openbox", {"--sm-disable"});
        // wmctrl answers once a window manager has announced itself on the root window.
        if (!manager_.waitForStarted() || !waitUntil([this] {
                return !running(manager_) || runTool(env_, "wmctrl", {"-m"}).exitCode == 0;
            }) || !running(manager_))
            problem_ = "openbox did not start on " + display_;
    }

    ~WindowSystem()
    {
        stop(manager_);
        stop(server_);
    }

    // Empty once the display and its window manager run.
    const QString& problem() const { return problem_; }
    const QProcessEnvironment& environment() const { return env_; }

    // The ids of the mapped windows whose title matches the pattern.
    QStringList visibleWindows(const QString& titlePattern) const
    {
        const ToolRun run = runTool(env_, "xdotool", {"search", "--onlyvisible", "--name", titlePattern});
        return run.out.split('\n', Qt::SkipEmptyParts);
    }

    // A click of the left button at a point of a window, as the user's mouse makes it.
    bool click(const QString& window, QPoint at) const
    {
        return runTool(env_, "xdotool", {"mousemove", "--window", window, QString::number(at.x()),
                                         QString::number(at.y()), "click", "1"})
                   .exitCode
            == 0;
    }

    // What the title bar's close button does: the window manager is asked, and it asks
    // the program (WM_DELETE_WINDOW).
    bool requestClose(const QString& window) const
    {
        return runTool(env_, "wmctrl", {"-i", "-c", window}).exitCode == 0;
    }

private:
    QProcess server_;
    QProcess manager_;
    QString display_;
    QProcessEnvironment env_;
    QString problem_;
};

const char* const mainTitle = "^Quorvane Update$"; // the notice carries the same title
const char* const errorTitle = "^Error$";

// Where the window's "Install Firmware" button lies: the same window laid out off screen
// in this process, over a probe of the same variant, with the same fonts and style.
QPoint installButtonCentre()
{
    testsupport::SimBench bench;
    bench.plug({.productId = 16, .serial = "0412C105", .firmware = sim::Firmware::older});
    Updater window;
    window.show();
    const auto* button = window.findChild<QPushButton*>("installButton");
    const QPoint centre = button ? button->mapTo(&window, button->rect().center()) : QPoint();
    window.close();
    return centre;
}

class CloseUnderAWindowManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        home_ = folder_.path();
        ASSERT_TRUE(QDir(home_).mkdir("runtime"));
        ASSERT_TRUE(QFile::setPermissions(home_ + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        buttonCentre_ = installButtonCentre();
        ASSERT_FALSE(buttonCentre_.isNull());
        session_ = std::make_unique<WindowSystem>(home_);
        ASSERT_TRUE(session_->problem().isEmpty()) << session_->problem().toStdString();
    }

    void TearDown() override
    {
        stop(program_);
        session_.reset();
    }

    // A Granite probe with older firmware, at the simulated probe's own pace: some nine
    // seconds of erasing, writing and verifying.
    void writeBench(const char* faults)
    {
        QFile bench(home_ + "/bench.json");
        ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
        bench.write(QString(R"({ "state": "state.json", "probes": [ { "variant": "Quorvane Granite",)"
                            R"( "serial": "0412C105", "firmware": "older", "faults": %1 } ] })")
                        .arg(faults)
                        .toUtf8());
    }

    // A bench whose one probe is replayed from one of the project's traces.
    void writeReplayBench(const char* trace)
    {
        QFile bench(home_ + "/bench.json");
        ASSERT_TRUE(bench.open(QIODevice::WriteOnly));
        bench.write(QString(R"({ "probes": [ { "replay": "%1/%2" } ] })").arg(QUORVANE_TRACES_DIR, trace).toUtf8());
    }

    QProcessEnvironment programEnvironment() const
    {
        QProcessEnvironment env = session_->environment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", home_ + "/runtime");
        env.insert("QUORVANE_SIM", home_ + "/bench.json");
        env.remove("QUORVANE_SIM_CLOCK");
        env.remove("QUORVANE_EXIT_AFTER_FIRST_PAINT");
        return env;
    }

    // Starts the program, waits for its window and clicks "Install Firmware"; the window's id.
    QString startInstalling()
    {
        const QString window = startWindow();
        if (!window.isEmpty()) {
            EXPECT_TRUE(session_->click(window, buttonCentre_));
        }
        return window;
    }

    // Starts the program and waits for its window; the window's id.
    QString startWindow()
    {
        program_.setProcessEnvironment(programEnvironment());
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QUORVANE_UPDATE_EXECUTABLE);
        QStringList windows;
        EXPECT_TRUE(waitUntil([&] {
            windows = session_->visibleWindows(mainTitle);
            return !windows.isEmpty() || !running();
        }));
        if (windows.size() != 1) {
            ADD_FAILURE() << "the window did not come up: " << output();
            return {};
        }
        return windows.front();
    }

    // Whether the installation has changed the probe's flash yet (the bench saves it at
    // the first loader command that does, the erase).
    bool probeWritten() const { return QFile::exists(home_ + "/state.json.d/0412C105.flash"); }

    // A signal from outside, as a session's end, a closed terminal or kill sends it.
    void signal(int number) { ASSERT_EQ(::kill(static_cast<pid_t>(program_.processId()), number), 0); }

    bool running() { return ::running(program_); }
    std::string output() { return program_.readAll().toStdString(); }

    // The firmware the probe now holds, as the console tool reads it from the bench.
    QJsonObject installedFirmware(QJsonObject& builtIn)
    {
        const ToolRun run = runTool(programEnvironment(), QUORVANE_PROBES_EXECUTABLE, {"info", "--json"});
        const QJsonObject info = QJsonDocument::fromJson(run.out.toUtf8()).object();
        builtIn = info["builtIn"].toObject();
        return info["installed"].toObject();
    }

    std::unique_ptr<WindowSystem> session_;
    QProcess program_;

private:
    QTemporaryDir folder_;
    QString home_;
    QPoint buttonCentre_;
};

} // namespace

TEST_F(CloseUnderAWindowManager, DuringASuccessfulInstallationTheNoticeComesAtOnceAndTheWindowGoesAtTheEnd)
{
    writeBench("{}");
    const QString window = startInstalling();
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(session_->requestClose(window));
    QElapsedTimer sinceRequest;
    sinceRequest.start();

    // The notice is a second window of the title, while the installation still runs.
    bool noticeShown = false;
    EXPECT_TRUE(waitUntil([&] {
        const auto windows = session_->visibleWindows(mainTitle).size();
        noticeShown = windows == 2 && running();
        return noticeShown || windows == 0 || !running();
    }));
    EXPECT_TRUE(noticeShown) << "no notice while installing; the program said: " << output();
    std::cout << "notice visible " << sinceRequest.elapsed() << " ms after the close request\n";

    ASSERT_TRUE(program_.waitForFinished(hangMs)) << "the window stayed after the installation";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0) << output();
    QJsonObject builtIn;
    const QJsonObject installed = installedFirmware(builtIn);
    EXPECT_FALSE(builtIn.isEmpty());
    EXPECT_EQ(installed, builtIn) << "the installation was cut short";
}

TEST_F(CloseUnderAWindowManager, DuringAFailingInstallationTheNoticeComesAtOnceAndTheWindowStaysWithTheError)
{
    writeBench(R"({ "crcMismatchOnVerify": -1 })");
    const QString window = startInstalling();
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(session_->requestClose(window));

    bool noticeShown = false;
    EXPECT_TRUE(waitUntil([&] {
        noticeShown = running() && session_->visibleWindows(mainTitle).size() == 2
            && session_->visibleWindows(errorTitle).isEmpty();
        return noticeShown || !running() || !session_->visibleWindows(errorTitle).isEmpty();
    }));
    EXPECT_TRUE(noticeShown) << "no notice while installing; the program said: " << output();

    // The failure: the "Error" box takes the notice's place, and the window stays.
    ASSERT_TRUE(waitUntil([&] {
        return !running()
            || (session_->visibleWindows(errorTitle).size() == 1 && session_->visibleWindows(mainTitle).size() == 1);
    }));
    ASSERT_TRUE(running()) << "the window closed after a failure: " << output();

    // Put the box away, then close the window for good: the program ends with 0.
    const QStringList error = session_->visibleWindows(errorTitle);
    ASSERT_EQ(error.size(), 1);
    ASSERT_TRUE(session_->requestClose(error.front()));
    ASSERT_TRUE(waitUntil([&] { return session_->visibleWindows(errorTitle).isEmpty(); }));
    EXPECT_EQ(session_->visibleWindows(mainTitle).join(' ').toStdString(), window.toStdString());
    EXPECT_TRUE(running());
    ASSERT_TRUE(session_->requestClose(window));
    ASSERT_TRUE(program_.waitForFinished(hangMs)) << "the window did not close once the installation was over";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0) << output();
}

// The session ending (SIGTERM) or the terminal that started the window going away
// (SIGHUP) asks the window to close: an idle window ends at once, with status 0, ...
TEST_F(CloseUnderAWindowManager, ATerminationSignalClosesAnIdleWindowAsItsCloseButtonDoes)
{
    writeBench("{}");
    for (const int number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        ASSERT_FALSE(startWindow().isEmpty());
        signal(number);
        ASSERT_TRUE(program_.waitForFinished(hangMs)) << "the window stayed";
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
        EXPECT_EQ(program_.exitCode(), 0) << output();
    }
}

// ... and one that installs shows the notice and ends once the probe holds its firmware.
TEST_F(CloseUnderAWindowManager, ATerminationSignalDuringAnInstallationWaitsForItWithTheNotice)
{
    writeBench("{}");
    ASSERT_FALSE(startInstalling().isEmpty());
    // In the middle of writing: the probe is erased, the image not yet in.
    ASSERT_TRUE(waitUntil([&] { return probeWritten() || !running(); })) << output();
    signal(SIGTERM);
    bool noticeShown = false;
    EXPECT_TRUE(waitUntil([&] {
        noticeShown = running() && session_->visibleWindows(mainTitle).size() == 2;
        return noticeShown || !running();
    }));
    EXPECT_TRUE(noticeShown) << "no notice while installing; the program said: " << output();
    ASSERT_TRUE(program_.waitForFinished(hangMs)) << "the window stayed after the installation";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit) << "ended by the signal mid-installation";
    EXPECT_EQ(program_.exitCode(), 0) << output();
    QJsonObject builtIn;
    const QJsonObject installed = installedFirmware(builtIn);
    EXPECT_FALSE(builtIn.isEmpty());
    EXPECT_EQ(installed, builtIn) << "the installation was cut short";
}

// A trace of quorvane-probes install, replayed into the real window on the steady clock
// and clicked as a user clicks: the window installs as the console tool did and reads the
// probe back, reaching the trace's end without a transfer the trace does not hold.
TEST_F(CloseUnderAWindowManager, AConsoleTraceReplaysThroughTheWindowToItsEnd)
{
    writeReplayBench("granite-older.jsonl");
    const QString window = startInstalling();
    ASSERT_FALSE(window.isEmpty());
    std::string said;
    EXPECT_TRUE(waitUntil([&] {
        said += output();
        return said.find("every one of its") != std::string::npos || !running();
    })) << said;
    ASSERT_TRUE(running()) << said;
    ASSERT_TRUE(session_->requestClose(window));
    ASSERT_TRUE(program_.waitForFinished(hangMs));
    said += output();
    EXPECT_EQ(program_.exitCode(), 0) << said;
    EXPECT_EQ(said, "quorvane-update: replay of granite-older.jsonl, probe 0412ABCD: every one of its 312 "
                    "transfers was matched\n");
}
