// A second copy of the real program hands its first argument to the running copy (this
// test process, in a runtime directory of its own) and leaves with 0, without ever
// showing a window, whether the running copy answers or not. The copies meet only in a
// directory of their user's own, hand nothing to another user's process and take
// nothing from one, and a lock left behind by a copy that is gone stops no one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <QDir>
#include <QFile>
#include <cstring>
#include <functional>
#include <optional>

#include "app/Program.h"
#include "app/SingleInstanceMessage.h"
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
    // QProcess learns of the end only when asked to wait; this asks without waiting.
    bool running()
    {
        process_.waitForFinished(0);
        return process_.state() != QProcess::NotRunning;
    }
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
bool listens(const QString& serverName, ProgramCopy& copy)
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

TEST(SingleApplication, ALockLeftEmptyOrDamagedByACopyThatIsGoneIsTakenOver)
{
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty, as a copy killed while writing it leaves it", ""},
        {"damaged", "\x01\x02 no process named here\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        QFile lock(serverNameIn(directory.path()) + ".lock");
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(c.content);
        lock.close();

        ProgramCopy copy(directory.path());
        copy.start();
        EXPECT_TRUE(listens(serverNameIn(directory.path()), copy)) << "the copy must run, not wait on a dead lock";
    }
}

namespace {

// A second local user for the tests that need one: only root can become it.
struct OtherUser {
    uid_t uid;
    gid_t gid;
};

std::optional<OtherUser> otherUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd* entry = ::getpwnam("nobody");
    if (!entry)
        return std::nullopt;
    return OtherUser{entry->pw_uid, entry->pw_gid};
}

// Runs asRoot, then body as `user`, in a child process; the child's pid. Both run after
// fork() in a process with threads, so they make system calls only.
pid_t forkAs(const OtherUser& user, const std::function<void()>& asRoot, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    asRoot();
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        ::_exit(100);
    ::_exit(body());
}

// The child's exit code once it has ended, this process's event loop running meanwhile
// (so that a server here can answer it); -1 if it did not end within a minute.
int exitCodeServing(pid_t child)
{
    int status = 0;
    bool ended = false;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            loop.quit();
        }
    });
    poll.start(10);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un socketAddress(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::min(static_cast<std::size_t>(name.size()), sizeof address.sun_path - 1));
    return address;
}

bool readable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

} // namespace

TEST(SingleApplication, WithoutAPrivateRuntimeDirectoryTheWindowRunsAloneAndLeavesNothingInTheSharedOne)
{
    const auto other = otherUser();
    if (!other)
        GTEST_SKIP() << "needs root, to act as a second local user";
    // A shared temporary directory in which another user made runtime-<our name> first,
    // open to everyone, as anybody may.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0711), 0);
    const QString shared = folder.path() + "/tmp";
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString taken = shared + "/runtime-" + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
    const QByteArray takenName = QFile::encodeName(taken);
    const pid_t child = forkAs(*other, [] {}, [&] {
        return ::mkdir(takenName.constData(), 0777) == 0 && ::chmod(takenName.constData(), 0777) == 0 ? 0 : 1;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not make " << takenName.constData();

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("XDG_RUNTIME_DIR");
    env.remove("QUORVANE_SIM");
    env.insert("TMPDIR", shared);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert(exitAfterFirstPaintVariable, "1");
    program.setProcessEnvironment(env);
    program.start(QUORVANE_UPDATE_EXECUTABLE, QStringList{});
    ASSERT_TRUE(program.waitForFinished(60000));
    const QString said = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitCode(), 0) << "the window runs all the same: " << said.toStdString();
    EXPECT_EQ(said.count("not looking for a running copy"), 1) << said.toStdString();
    EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{QFileInfo(taken).fileName()})
        << "no lock or socket in the shared directory";
    EXPECT_TRUE(QDir(taken).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        << "nothing in the other user's directory";
}

TEST(SingleApplication, AMessageFromAnotherUsersProcessIsRefusedUnread)
{
    const auto other = otherUser();
    if (!other)
        GTEST_SKIP() << "needs root, to act as a second local user";
    UpdaterApplication& app = application();
    ASSERT_TRUE(app.initialize(true));
    QStringList received;
    QObject::connect(&app, &SingleApplication::messageReceived, &app,
                     [&](const QString& message) { received << message; });
    // Let the other user reach the socket at all: the directory and the socket are this
    // user's alone otherwise, and the check under test is the one behind them.
    const QByteArray directory = QFile::encodeName(QFileInfo(app.serverName()).path());
    const QByteArray socketName = QFile::encodeName(app.serverName());
    ASSERT_EQ(::chmod(directory.constData(), 0711), 0);
    ASSERT_EQ(::chmod(socketName.constData(), 0777), 0);

    const QByteArray frame = singleinstance::encodeMessage("intruder");
    const sockaddr_un address = socketAddress(app.serverName());
    // 0: acknowledged, 1: dropped unanswered, 2: no answer at all, 3: could not connect.
    const pid_t child = forkAs(*other, [] {}, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 3;
        // A connection dropped at once may fail the write: that is no answer either.
        if (::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL) != frame.size())
            return 1;
        if (!readable(fd, 10000))
            return 2;
        char reply = 0;
        return ::read(fd, &reply, 1) == 1 ? 0 : 1;
    });
    const int outcome = exitCodeServing(child);
    ::chmod(directory.constData(), 0700);
    EXPECT_EQ(outcome, 1) << "the connection must be dropped unanswered";
    EXPECT_TRUE(received.isEmpty()) << received.join('|').toStdString();
}

TEST(SingleApplication, ASecondCopyHandsNothingToARunningCopyOfAnotherUser)
{
    const auto other = otherUser();
    if (!other)
        GTEST_SKIP() << "needs root, to act as a second local user";
    // Another user's process holds the lock and serves the socket where this user's
    // copies meet: it got there through root's hands here, and on Windows any user can
    // take a pipe's name.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString socketPath = serverNameIn(directory.path());
    const QByteArray lockName = QFile::encodeName(socketPath + ".lock");
    const sockaddr_un address = socketAddress(socketPath);
    int ready[2];
    int counted[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(counted), 0);
    int listener = -1;
    const pid_t child = forkAs(
        *other,
        [&] {
            const int lock = ::open(lockName.constData(), O_RDWR | O_CREAT, 0600);
            listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || listener < 0
                || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(101);
        },
        [&] {
            // Listening as the other user: that is whom the kernel names to a client.
            if (::listen(listener, 1) != 0)
                return 102;
            const char go = 1;
            if (::write(ready[1], &go, 1) != 1 || !readable(listener, 30000))
                return 103;
            const int connection = ::accept(listener, nullptr, nullptr);
            int bytes = 0;
            char buffer[256];
            for (ssize_t n = 0; readable(connection, 10000) && (n = ::read(connection, buffer, sizeof buffer)) > 0;)
                bytes += static_cast<int>(n);
            return ::write(counted[1], &bytes, sizeof bytes) == sizeof bytes ? 0 : 104;
        });
    ::close(ready[1]);
    ::close(counted[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1) << "the other user's server did not start";

    const auto copy = ProgramCopy(directory.path()).runToEnd({"secret"});
    EXPECT_FALSE(copy.hung);
    EXPECT_EQ(copy.exitCode, 0);
    int bytes = -1;
    EXPECT_EQ(::read(counted[0], &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    EXPECT_EQ(bytes, 0) << "the argument went to another user's process";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(counted[0]);
}
