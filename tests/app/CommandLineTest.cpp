// --help and --version: answered in the manner of GNU programs, before anything needs
// a display, and never handed to a running copy.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "app/CommandLine.h"
#include "app/UpdaterApplication.h"

namespace {

const std::string versionLine = std::string("quorvane-update ") + buildconstants::programVersion + "\n";

} // namespace

TEST(CommandLine, HelpAndVersionAreAnsweredAndEverythingElseRunsTheProgram)
{
    struct Case {
        std::vector<const char*> args;
        bool answered;
        std::string start;
    };
    const Case cases[] = {
        {{"--version"}, true, versionLine},
        {{"--help"}, true, "Usage: quorvane-update [OPTION]\n"},
        {{"probe.cfg", "--version"}, true, versionLine},
        {{}, false, ""},
        {{"probe.cfg"}, false, ""},
        {{"--", "--help"}, false, ""},
        {{"-version"}, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"quorvane-update"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        std::ostringstream out;
        const std::optional<int> code = answerInformationOption(static_cast<int>(argv.size()), argv.data(), out);
        EXPECT_EQ(code.has_value(), c.answered);
        if (!c.answered) {
            EXPECT_TRUE(out.str().empty());
            continue;
        }
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(out.str().substr(0, c.start.size()), c.start);
    }
    std::ostringstream help;
    const char* argv[] = {"quorvane-update", "--help"};
    answerInformationOption(2, argv, help);
    for (const char* line : {"      --help     display this help and exit\n",
                             "      --version  output version information and exit\n"})
        EXPECT_NE(help.str().find(line), std::string::npos) << help.str();
}

// The real program, while this process is the running copy: it prints its version and
// leaves, with no display at all as with one, and the running copy hears nothing.
TEST(CommandLine, VersionNeedsNoDisplayAndIsNotHandedToTheRunningCopy)
{
    auto& app = *static_cast<UpdaterApplication*>(QCoreApplication::instance());
    ASSERT_TRUE(app.initialize(false));
    QStringList received;
    QObject::connect(&app, &SingleApplication::messageReceived, &app,
                     [&](const QString& message) { received << message; });

    for (const bool display : {false, true}) {
        SCOPED_TRACE(display ? "off-screen display" : "no display");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        if (display)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess copy;
        copy.setProcessEnvironment(env);

        // The event loop runs meanwhile, so that a message the copy might send does arrive.
        QEventLoop loop;
        QObject::connect(&copy, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&copy, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        bool hung = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            hung = true;
            loop.quit();
        });
        guard.start(60000);
        copy.start(QUORVANE_UPDATE_EXECUTABLE, {"--version"});
        loop.exec();
        if (hung) {
            copy.kill();
            copy.waitForFinished();
        }
        // Whatever a copy that wrongly handed the option over might still have sent.
        QCoreApplication::processEvents();

        EXPECT_FALSE(hung);
        EXPECT_EQ(copy.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(copy.exitCode(), 0) << copy.readAllStandardError().toStdString();
        EXPECT_EQ(copy.readAllStandardOutput().toStdString(), versionLine);
        EXPECT_TRUE(received.isEmpty()) << received.join('|').toStdString();
    }
}
