// The probe lock: one holder at a time, even within one process; who holds it can be
// told without taking it; it goes with its holder, however the holder ends; and on
// Linux nothing in its place can make it write elsewhere or hand it to someone else.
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
#include <sys/stat.h>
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
    EXPECT_EQ(asked->describe(), me.program + " (process " + std::to_string(me.processId) + ")");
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
    const ProbeHolder holder{"quorvane-probes", 4242};
    const ProbeHolder back = probelock::parseHolderText(probelock::holderText(holder));
    EXPECT_EQ(back.program, "quorvane-probes");
    EXPECT_EQ(back.processId, 4242u);
    EXPECT_EQ(probelock::parseHolderText("").describe(), "another program");
    EXPECT_EQ(probelock::parseHolderText("evil\x1b[2J\n12x\n").describe(), "evil?[2J");
    EXPECT_EQ(probelock::parseHolderText("big\n99999999999\n").processId, 0u);
    EXPECT_EQ(probelock::parseHolderText("name\nline\n").processId, 0u);
    EXPECT_EQ((ProbeHolder{"", 7}).describe(), "process 7");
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

TEST_F(ProbeLockTest, ALinkInItsPlaceIsNeverFollowedAndNoPrivateDirectoryMeansNoLock)
{
    const fs::path locks = dir_ / "run" / "quorvane";
    {
        // The directory comes with the first lock.
        ProbeLock first = ProbeLock::tryTake(key_);
        ASSERT_TRUE(first.held());
    }
    const fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, locks / ("probe-" + key_ + ".lock"));
    ProbeLock planted = ProbeLock::tryTake(key_);
    EXPECT_EQ(planted.state(), ProbeLock::State::unavailable);
    EXPECT_NE(planted.problem().find(key_), std::string::npos) << planted.problem();
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");

    // A runtime directory others may enter, and a fallback that is not a directory.
    fs::permissions(dir_ / "run", fs::perms::all, fs::perm_options::replace);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::ofstream(dir_ / ("runtime-" + std::string(::getenv("USER") ? ::getenv("USER") : "root")));
    std::ofstream(dir_ / ("runtime-" + std::to_string(::geteuid())));
    ProbeLock none = ProbeLock::tryTake(key_ + "N");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(none.state(), ProbeLock::State::unavailable);
    EXPECT_FALSE(none.problem().empty());
}

#endif

} // namespace
