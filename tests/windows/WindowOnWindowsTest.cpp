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
#include <vector>

#include "app/Program.h"
#include "app/Updater.h"
#include "app/UpdaterApplication.h"

// Last: nothing after it may meet its min and max macros.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

// This process's user, read from its token here rather than through the program's code.
std::vector<BYTE> thisUsersSid()
{
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
        sid.assign(static_cast<const BYTE*>(user), static_cast<const BYTE*>(user) + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return sid;
}

QString asText(std::vector<BYTE> sid)
{
    LPWSTR text = nullptr;
    if (sid.empty() || !::ConvertSidToStringSidW(sid.data(), &text))
        return QString();
    const QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

// This process as the running copy, made so once for the suite.
UpdaterApplication& runningCopy()
{
    static const bool listening = application().initialize(true);
    EXPECT_TRUE(listening);
    return application();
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
    runningCopy();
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

TEST(WindowOnWindows, TheRunningCopysPipeIsNamedForThisUsersSidAndOpenToThisUserAlone)
{
    UpdaterApplication& app = runningCopy();
    const std::vector<BYTE> user = thisUsersSid();
    ASSERT_FALSE(user.empty());
    // A user name can be anyone's (an environment variable); the SID is this account's.
    EXPECT_TRUE(app.serverName().contains(asText(user))) << app.serverName().toStdString();

    // The pipe's access list, read as any client can read it: this user and no one else.
    const QString path = "\\\\.\\pipe\\" + app.serverName();
    HANDLE pipe = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), READ_CONTROL, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "error " << ::GetLastError() << " opening " << path.toStdString();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &descriptor);
    ::CloseHandle(pipe);
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a pipe without an access list is open to everyone";
    int granted = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &entry));
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        auto* sid = const_cast<DWORD*>(&allowed->SidStart);
        EXPECT_TRUE(::EqualSid(sid, const_cast<BYTE*>(user.data())))
            << "the pipe lets in " << asText(std::vector<BYTE>(reinterpret_cast<BYTE*>(sid),
                                                                 reinterpret_cast<BYTE*>(sid) + ::GetLengthSid(sid)))
                                          .toStdString();
        ++granted;
    }
    EXPECT_EQ(granted, 1);
    ::LocalFree(descriptor);
}
