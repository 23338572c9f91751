// The probe lock: one holder at a time, even within one process; who holds it can be
// told without taking it; it goes with its holder, however the holder ends; it is the
// same lock for every user and environment of the computer; and nothing planted in its
// place hands it to two programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/ProbeLock.h"

#ifndef _WIN32
#include <csignal>
#include <fstream>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using probelock::ProbeHolder;
using probelock::ProbeLock;

namespace {

// Every test in a runtime directory of its own, as the programs' tests are.
class ProbeLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("quorvane-locks-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_ / "run");
#ifndef _WIN32
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        const char* before = std::getenv("XDG_RUNTIME_DIR");
        saved_ = before ? before : "";
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
#endif
        // Serial numbers of their own too: under Wine the session's namespace is shared.
        key_ = "T" + std::to_string(std::random_device()());
    }
    void TearDown() override
    {
#ifndef _WIN32
        if (saved_.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
#endif
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string saved_;
    std::string key_;
};

TEST_F(ProbeLockTest, OneHolderAtATimeEvenWithinOneProcessAndOthersCanTellWho)
{
    EXPECT_EQ(ProbeLock::holder(key_), std::nullopt);
    ProbeLock first = ProbeLock::tryTake(key_);
    ASSERT_EQ(first.state(), ProbeLock::State::held) << first.problem();

    const ProbeHolder me = probelock::thisProgram();
    EXPECT_FALSE(me.program.empty());
    EXPECT_NE(me.processId, 0u);
    ProbeLock second = ProbeLock::tryTake(key_);
    EXPECT_EQ(second.state(), ProbeLock::State::busy);
    EXPECT_EQ(second.heldBy().program, me.program);
    EXPECT_EQ(second.heldBy().processId, me.processId);
    const auto asked = ProbeLock::holder(key_);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->describe(), me.program + " (process " + std::to_string(me.processId) + ", user " + me.user + ")");
    EXPECT_TRUE(ProbeLock::tryTake(key_ + "X").held()) << "another probe is another lock";
    EXPECT_TRUE(first.held()) << "asking took nothing from the holder";

    ProbeLock moved = std::move(first);
    EXPECT_TRUE(moved.held());
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(ProbeLock::holder(key_), std::nullopt);
    EXPECT_TRUE(ProbeLock::tryTake(key_).held());
}

TEST_F(ProbeLockTest, NamesAreSafeForFilesAndKernelObjectsAndKeepScopesApart)
{
    EXPECT_EQ(probelock::probeLockName("", "0412ABCD"), "0412ABCD");
    EXPECT_EQ(probelock::probeLockName("bench-1f", "0412ABCD"), "bench-1f.0412ABCD");
    EXPECT_EQ(probelock::probeLockName("", "a/b\\c%d:*?"), "a%2Fb%5Cc%25d%3A%2A%3F");
    EXPECT_NE(probelock::probeLockName("x", "y.z"), probelock::probeLockName("x.y", "z"));
    std::set<std::string> names;
    for (const std::string& key : {std::string(300, 'A'), std::string(300, 'A') + "B", std::string(".."), std::string()}) {
        const std::string name = probelock::probeLockName("", key);
        EXPECT_LE(name.size(), 160u);
        EXPECT_NE(name.front(), '.');
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 4u);
    // Keys no system would take as they are still lock.
    for (const std::string& odd : {std::string("a/../b"), std::string(200, '#')}) {
        ProbeLock lock = ProbeLock::tryTake(key_ + odd);
        EXPECT_TRUE(lock.held()) << odd << ": " << lock.problem();
        EXPECT_EQ(ProbeLock::tryTake(key_ + odd).state(), ProbeLock::State::busy) << odd;
    }
}

TEST(ProbeHolderText, ReadsBackWhatAHolderWroteAndNothingElse)
{
    const ProbeHolder holder{"quorvane-probes", 4242, "alice"};
    const ProbeHolder back = probelock::parseHolderText(probelock::holderText(holder));
    EXPECT_EQ(back.program, "quorvane-probes");
    EXPECT_EQ(back.processId, 4242u);
    EXPECT_EQ(back.describe(), "quorvane-probes (process 4242, user alice)");
    EXPECT_EQ(probelock::parseHolderText("x\n1\nbad\x1b\n").user, "bad?");
    EXPECT_EQ(probelock::parseHolderText("").describe(), "another program");
    EXPECT_EQ(probelock::parseHolderText("evil\x1b[2J\n12x\n").describe(), "evil?[2J");
    EXPECT_EQ(probelock::parseHolderText("big\n99999999999\n").processId, 0u);
    EXPECT_EQ(probelock::parseHolderText("name\nline\n").processId, 0u);
    EXPECT_EQ((ProbeHolder{"", 7, ""}).describe(), "process 7");
    EXPECT_EQ((ProbeHolder{"", 0, "bob"}).describe(), "user bob");
}

#ifndef _WIN32

TEST_F(ProbeLockTest, TheLockGoesWithItsHolderHoweverItEnds)
{
    for (const int ending : {0, SIGKILL}) {
        SCOPED_TRACE(ending);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ProbeLock lock = ProbeLock::tryTake(key_);
            const char state = lock.held() ? 'y' : 'n';
            (void)!::write(ready[1], &state, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char state = 0;
        ASSERT_EQ(::read(ready[0], &state, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(state, 'y');
        const auto asked = ProbeLock::holder(key_);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->processId, static_cast<std::uint32_t>(child)) << "a parent can tell which worker holds it";
        EXPECT_EQ(ProbeLock::tryTake(key_).state(), ProbeLock::State::busy);
        ::kill(child, ending == 0 ? SIGTERM : ending);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(ProbeLock::holder(key_), std::nullopt);
        EXPECT_TRUE(ProbeLock::tryTake(key_).held());
    }
}

namespace {

// Takes the lock in a child that first becomes `uid` (when not -1) and leaves its
// runtime directory behind (as cron or a service would run it); the child holds it
// until killed. Its pid, once it holds the lock; -1 if it could not take it.
pid_t holdInChild(const std::string& key, uid_t uid)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::unsetenv("XDG_RUNTIME_DIR");
        // A name of its own, so that the asker's name cannot pass for the holder's.
        ::prctl(PR_SET_NAME, "lock-holder", 0, 0, 0);
        if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setuid(uid) != 0))
            ::_exit(100);
        ProbeLock lock = ProbeLock::tryTake(key);
        const char state = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char state = 0;
    const bool held = ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
    if (!held) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

sockaddr_un abstractAddress(const std::string& name, socklen_t& size)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

} // namespace

// Another environment (no runtime directory, as from cron) and another user (nobody,
// when the tests run as root) meet the same lock, and are named with their user.
TEST_F(ProbeLockTest, EveryUserAndEnvironmentOfTheComputerMeetsTheSameLock)
{
    std::vector<std::pair<std::string, uid_t>> holders{{"this user without a runtime directory", -1}};
    if (::geteuid() == 0) {
        if (const passwd* nobody = ::getpwnam("nobody"))
            holders.emplace_back("nobody", nobody->pw_uid);
    }
    for (const auto& [who, uid] : holders) {
        SCOPED_TRACE(who);
        const pid_t child = holdInChild(key_, uid);
        ASSERT_GT(child, 0);
        ProbeLock mine = ProbeLock::tryTake(key_);
        EXPECT_EQ(mine.state(), ProbeLock::State::busy);
        EXPECT_EQ(mine.heldBy().processId, static_cast<std::uint32_t>(child));
        const passwd* entry = ::getpwuid(uid == static_cast<uid_t>(-1) ? ::geteuid() : uid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(mine.heldBy().user, entry->pw_name);
        EXPECT_EQ(mine.heldBy().program, "lock-holder");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(ProbeLock::tryTake(key_).held());
    }
}

// What another program can put in the lock's place: a socket bound to the name that
// does not answer makes every take refuse (without a name to give); a socket of another
// kind under the name, or files anywhere, change nothing.
TEST_F(ProbeLockTest, ASquatterCanOnlyMakeTakesRefuseNeverHandTheLockToTwo)
{
    const std::string name = "quorvane/probe/" + probelock::probeLockName(probelock::probeLockScope(), key_);
    socklen_t size = 0;
    const sockaddr_un address = abstractAddress(name, size);

    const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(datagram, reinterpret_cast<const sockaddr*>(&address), size), 0);
    {
        ProbeLock first = ProbeLock::tryTake(key_);
        EXPECT_TRUE(first.held());
        EXPECT_EQ(ProbeLock::tryTake(key_).state(), ProbeLock::State::busy);
    }
    ::close(datagram);

    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address), size), 0);
    for (int i = 0; i < 2; ++i) {
        ProbeLock refused = ProbeLock::tryTake(key_);
        EXPECT_EQ(refused.state(), ProbeLock::State::busy);
        EXPECT_EQ(refused.heldBy().describe(), "another program");
    }
    EXPECT_TRUE(ProbeLock::holder(key_).has_value()) << "a silent squatter still counts as a holder";
    ::close(squatter);
    EXPECT_EQ(ProbeLock::holder(key_), std::nullopt);
    EXPECT_TRUE(ProbeLock::tryTake(key_).held());
}

// The holder's socket is closed on exec: a program it starts does not keep the probe.
TEST_F(ProbeLockTest, AProgramTheHolderStartsDoesNotInheritTheLock)
{
    std::optional<pid_t> started;
    {
        ProbeLock lock = ProbeLock::tryTake(key_);
        ASSERT_TRUE(lock.held());
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started = child;
        // The child has had time to exec.
        for (int i = 0; i < 100; ++i) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "sleep")
                break;
            ::usleep(10000);
        }
    }
    EXPECT_EQ(ProbeLock::holder(key_), std::nullopt);
    EXPECT_TRUE(ProbeLock::tryTake(key_).held());
    ::kill(*started, SIGKILL);
    ::waitpid(*started, nullptr, 0);
}

#endif

} // namespace
