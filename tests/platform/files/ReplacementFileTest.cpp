// A file replaced whole: the old content survives every failure, a link at the target
// is replaced rather than followed, and nothing is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/ReplacementFile.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Replaces files both through replaceFile(), which does it in one call, and through
// ReplacementFile, where writing and committing are separate steps. Each test has a fresh
// directory, and reads the target back after a replacement that succeeded, failed or was
// abandoned. Listing that directory shows a leftover temporary file as an extra name. The tests of
// links, size limits and permissions rest on POSIX calls and are built only where those exist.
class ReplacementFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("quorvane-replace-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller goes on. Binary mode keeps line ends unchanged on Windows.
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // A file that cannot be opened reads as an empty string.
    static std::string get(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_))
            found.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted to compare as a list.
        std::sort(found.begin(), found.end());
        return found;
    }
    // A view, not a copy: the text must outlive the span. A temporary string lasts until the end
    // of the full expression, so it can be passed straight into a call.
    static std::span<const std::uint8_t> bytesOf(const std::string& text)
    {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    fs::path dir_;
};

TEST_F(ReplacementFileTest, ReplacesTheContentAndLeavesNoOtherFile)
{
    // The longer old text would expose an overwrite without truncation, which would leave "new
    // content, longer than the new".
    put(dir_ / "image.bin", "old content, longer than the new");
    std::string error;
    ASSERT_TRUE(files::replaceFile(dir_ / "image.bin", bytesOf("new"), files::FileAccess::userDefault, error)) << error;
    EXPECT_EQ(get(dir_ / "image.bin"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"image.bin"});
}

TEST_F(ReplacementFileTest, AnUncommittedFileLeavesTheTargetAsItWas)
{
    put(dir_ / "image.bin", "original");
    {
        // The inner block destroys the object without a commit, so the checks after it see what
        // its destructor left.
        files::ReplacementFile file(dir_ / "image.bin", files::FileAccess::userDefault);
        ASSERT_TRUE(file.write(bytesOf("half of the new")));
    }
    EXPECT_EQ(get(dir_ / "image.bin"), "original");
    EXPECT_EQ(names(), std::vector<std::string>{"image.bin"});
}

TEST_F(ReplacementFileTest, WritesAfterTheCommitAppendToTheFileUnderItsNewName)
{
    files::ReplacementFile file(dir_ / "trace.jsonl", files::FileAccess::ownerOnly);
    ASSERT_TRUE(file.write(bytesOf("first\n")) && file.commit()) << file.error();
    // Read while the object is still open: after commit() the bytes must already be visible under
    // the target's name.
    EXPECT_EQ(get(dir_ / "trace.jsonl"), "first\n");
    ASSERT_TRUE(file.write(bytesOf("second\n")));
    EXPECT_EQ(get(dir_ / "trace.jsonl"), "first\nsecond\n");
}

TEST_F(ReplacementFileTest, AMissingDirectoryIsAnErrorNamingTheTarget)
{
    std::string error;
    EXPECT_FALSE(files::replaceFile(dir_ / "absent" / "out.bin", bytesOf("x"), files::FileAccess::userDefault, error));
    EXPECT_NE(error.find((dir_ / "absent" / "out.bin").string()), std::string::npos) << error;
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

#ifndef _WIN32

TEST_F(ReplacementFileTest, ALinkAtTheTargetIsReplacedItselfAndItsDestinationKept)
{
    put(dir_ / "victim", "someone else's file");
    fs::create_symlink(dir_ / "victim", dir_ / "state.json");
    std::string error;
    ASSERT_TRUE(files::replaceFile(dir_ / "state.json", bytesOf("{}"), files::FileAccess::userDefault, error)) << error;
    EXPECT_EQ(get(dir_ / "victim"), "someone else's file");
    // get() follows links, so the content alone would not show whether the link itself was
    // replaced.
    EXPECT_FALSE(fs::is_symlink(dir_ / "state.json"));
    EXPECT_EQ(get(dir_ / "state.json"), "{}");
}

TEST_F(ReplacementFileTest, AFileSizeLimitMidWriteKeepsTheOriginal)
{
    put(dir_ / "image.bin", std::string(100, 'o'));
    // A child takes the limit, so the test process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never reaches TearDown, which would delete dir_ while
    // the parent still needs it.
    if (child == 0) {
        // Exceeding the limit raises SIGXFSZ, which by default ends the process; with the signal
        // ignored, the write fails with an error that replaceFile() can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 10000 bytes against a limit of 4096 make the write fail partway, not at the first byte.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool done = files::replaceFile(dir_ / "image.bin", bytesOf(std::string(10000, 'n')),
                                             files::FileAccess::userDefault, error);
        ::_exit(!done && error.find("cannot write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 0 only if the replacement failed and the error says "cannot write".
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(dir_ / "image.bin"), std::string(100, 'o'));
    EXPECT_EQ(names(), std::vector<std::string>{"image.bin"});
}

TEST_F(ReplacementFileTest, PermissionsFollowTheReplacedFileOrTheAccessAsked)
{
    struct Case {
        const char* name;
        mode_t existing; // 0: no file before
        files::FileAccess access;
        mode_t expected;
    };
    // The umask is fixed so that a new file's mode is predictable: 0666 without 022 is 0644. It
    // belongs to the whole process, so the old one is put back after the loop.
    const mode_t mask = ::umask(022);
    const Case cases[] = {
        {"new file, user's umask", 0, files::FileAccess::userDefault, 0644},
        {"replaced file keeps its mode", 0640, files::FileAccess::userDefault, 0640},
        {"executable stays executable", 0755, files::FileAccess::userDefault, 0755},
        {"trace: owner only, whatever was there", 0644, files::FileAccess::ownerOnly, 0600},
    };
    for (const Case& c : cases) {
        // The case's name doubles as the file name, so no case finds a file from another.
        const fs::path target = dir_ / c.name;
        if (c.existing != 0) {
            // put() creates the file under the umask, so chmod then gives it the exact mode. 0640
            // differs from the 0644 of a new file, which shows that the mode was carried over.
            put(target, "before");
            ::chmod(target.c_str(), c.existing);
        }
        std::string error;
        ASSERT_TRUE(files::replaceFile(target, bytesOf("after"), c.access, error)) << c.name << ": " << error;
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.expected) << c.name;
    }
    ::umask(mask);
}

#endif

} // namespace
