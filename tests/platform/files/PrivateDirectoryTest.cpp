// The user's private directory: the runtime directory when it is really private, a
// checked fallback otherwise, and never a directory or link that someone else planted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/PrivateDirectory.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// Checks which directory privateRuntimeDirectory() picks and the mode it leaves there. SetUp
// builds a tree for the test and points TMPDIR into it, so the fallback lies inside the tree;
// TearDown puts the environment back and removes the tree. In between, a test arranges
// XDG_RUNTIME_DIR and whatever stands at the fallback's place, then compares the answer with the
// path it expects, or with nullopt and the text in problem. Windows has a single test of its own,
// on the real temporary folder.
class PrivateDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // temp_directory_path() reads TMPDIR, so this has to come before the variable is pointed
        // into dir_.
        dir_ = fs::temp_directory_path() / ("quorvane-private-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_ / "tmp");
        keep("XDG_RUNTIME_DIR");
        keep("TMPDIR");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset is unset again, as an empty value would not be the same
            // thing.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void keep(const std::string& name)
    {
        // The value is copied because a later setenv may invalidate the pointer; null, meaning
        // unset, is kept as nullopt.
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Works out independently where the fallback should be: for a user alice, tmp/runtime-alice
    // under dir_, and the numeric id in place of the name when the user has no passwd entry.
    fs::path fallback() const
    {
        const passwd* entry = ::getpwuid(::geteuid());
        return dir_ / "tmp" / ("runtime-" + std::string(entry ? entry->pw_name : std::to_string(::geteuid()).c_str()));
    }
    static mode_t modeOf(const fs::path& path)
    {
        // lstat describes a link itself rather than its destination. The mask drops the file type,
        // so a private directory reads as 0700; if lstat fails, the zeroed status gives 0, which
        // matches no expected mode.
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_mode & 07777;
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PrivateDirectoryTest, ARuntimeDirectoryOfOursClosedToOthersIsTaken)
{
    // The umask affects the mode a new directory gets, so chmod then sets the exact one.
    fs::create_directory(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    std::string problem;
    EXPECT_EQ(files::privateRuntimeDirectory(problem), dir_ / "run") << problem;
    // Nothing here creates the subdirectory, so the call with a name must do it, with mode 0700.
    EXPECT_EQ(files::privateRuntimeDirectory("quorvane", problem), dir_ / "run" / "quorvane") << problem;
    EXPECT_EQ(modeOf(dir_ / "run" / "quorvane"), 0700u);
}

TEST_F(PrivateDirectoryTest, WithoutAUsableRuntimeDirectoryTheFallbackIsMadePrivate)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& run)> prepare; // null: XDG_RUNTIME_DIR unset
    };
    const Case cases[] = {
        {"unset", nullptr},
        {"open to others", [](const fs::path& run) { fs::create_directory(run); ::chmod(run.c_str(), 0755); }},
        // The group counts as others: a runtime directory its group may enter is shared.
        {"open to its group", [](const fs::path& run) { fs::create_directory(run); ::chmod(run.c_str(), 0770); }},
        {"readable by its group", [](const fs::path& run) { fs::create_directory(run); ::chmod(run.c_str(), 0750); }},
        {"enterable by its group", [](const fs::path& run) { fs::create_directory(run); ::chmod(run.c_str(), 0710); }},
        {"a link to a private directory", [this](const fs::path& run) {
             // The destination would qualify by itself, being ours and 0700, so only the link can
             // be the reason to turn to the fallback.
             fs::create_directory(dir_ / "elsewhere");
             ::chmod((dir_ / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(dir_ / "elsewhere", run);
         }},
        {"missing", [](const fs::path&) {}},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Each case starts from nothing: a fallback left at 0700 by the case before would satisfy
        // the mode check by itself. remove_all takes a link without following it, so its
        // destination is removed separately.
        fs::remove_all(dir_ / "run", ignored);
        fs::remove_all(dir_ / "elsewhere", ignored);
        fs::remove_all(fallback(), ignored);
        if (c.prepare) {
            c.prepare(dir_ / "run");
            ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::string problem;
        EXPECT_EQ(files::privateRuntimeDirectory(problem), fallback()) << c.name << ": " << problem;
        EXPECT_EQ(modeOf(fallback()), 0700u) << c.name;
    }
}

TEST_F(PrivateDirectoryTest, AFallbackOfOursOpenToOthersIsNarrowedAndALinkRefused)
{
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::create_directory(fallback());
    ::chmod(fallback().c_str(), 0777);
    std::string problem;
    EXPECT_EQ(files::privateRuntimeDirectory(problem), fallback()) << problem;
    EXPECT_EQ(modeOf(fallback()), 0700u);

    // The directory is still empty, so remove() succeeds and frees the name for the link.
    fs::remove(fallback());
    fs::create_directory(dir_ / "planted");
    fs::create_directory_symlink(dir_ / "planted", fallback());
    // The planted directory is ours too, so the refusal must come from the link and not from the
    // owner of its destination.
    EXPECT_EQ(files::privateRuntimeDirectory(problem), std::nullopt);
    EXPECT_NE(problem.find("is not a directory"), std::string::npos) << problem;
}

TEST_F(PrivateDirectoryTest, AFallbackThatAnotherUserCreatedFirstIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a directory of another user";
    ::unsetenv("XDG_RUNTIME_DIR");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::create_directory(fallback());
    ::chmod(fallback().c_str(), 0777);
    // Root could still enter and narrow this directory, so only a check of its owner explains the
    // refusal.
    ASSERT_EQ(::chown(fallback().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string problem;
    EXPECT_EQ(files::privateRuntimeDirectory(problem), std::nullopt);
    EXPECT_NE(problem.find("belongs to another user"), std::string::npos) << problem;
    EXPECT_EQ(files::privateRuntimeDirectory("quorvane", problem), std::nullopt);
    // The refusal has to come before anything is created inside the other user's directory.
    EXPECT_FALSE(fs::exists(fallback() / "quorvane"));
}

#else

TEST(PrivateDirectory, IsTheUsersTemporaryFolderWithItsSubdirectory)
{
    std::string problem;
    const auto base = files::privateRuntimeDirectory(problem);
    ASSERT_TRUE(base) << problem;
    EXPECT_EQ(*base, fs::temp_directory_path());
    const auto sub = files::privateRuntimeDirectory("quorvane-test", problem);
    ASSERT_TRUE(sub) << problem;
    EXPECT_TRUE(fs::is_directory(*sub));
    // Only the subdirectory goes; the base is the user's real temporary folder.
    fs::remove(*sub);
}

#endif

} // namespace
