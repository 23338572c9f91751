// The tools' files as users meet them, the tools run as processes: an --image that is
// no image file at all (a device that never ends, a huge sparse file) and an in-place
// restamp that fails part-way (a file-size limit).
#include "ProbesToolFixture.h"

#include <sys/resource.h>

using namespace probestest;

namespace {

using ToolFiles = ProbesToolTest;

// Far below what reading either input whole would take, far above what the tools need.
constexpr long peakLimitKiB = 128 * 1024;

// Waits for a child as finish() does, with the child's own peak memory.
int waitWithPeak(pid_t pid, long& peakKiB)
{
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the tool did not end; killed";
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    peakKiB = usage.ru_maxrss;
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST_F(ToolFiles, AnImageThatCannotBeOneIsRefusedWithinBoundedMemory)
{
    const fs::path sparse = path("huge.bin");
    std::ofstream(sparse).close();
    fs::resize_file(sparse, std::uint64_t{512} << 20);
    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"/dev/zero", "quorvane-probes: /dev/zero: not a regular file\n"},
        {sparse.string(), "quorvane-probes: " + sparse.string() + ": 536870912 bytes, more than the " +
                              std::to_string(largestFirmwareFlashSize()) + " bytes a Quorvane probe's flash can hold\n"},
    };
    bench({granite});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        long peakKiB = 0;
        EXPECT_EQ(waitWithPeak(start({"install", "--image", c.file}), peakKiB), 1);
        EXPECT_EQ(read("err"), c.error);
        EXPECT_LT(peakKiB, peakLimitKiB);
    }
}

TEST_F(ToolFiles, ARestampInPlaceThatFailsLeavesTheOriginal)
{
    // An image larger than the limit, restamped onto itself: the write fails with the
    // file half-written. The original must survive it, and nothing else stay behind.
    const FirmwareImageEntry& granite = rowOf(16);
    const std::vector<std::uint8_t> original(granite.image, granite.image + granite.imageSize);
    write("granite.bin", original);
    const std::string image = path("granite.bin").string();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int err = ::open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        execl(QUORVANE_IMAGE_PROGRAM, QUORVANE_IMAGE_PROGRAM, "restamp", "--major", "2", "--minor", "15", "--text",
              "Build: 20110101-2000", image.c_str(), image.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    long peakKiB = 0;
    EXPECT_EQ(waitWithPeak(child, peakKiB), 1);
    EXPECT_EQ(read("err"), "quorvane-image: " + image + ": cannot write: File too large\n");
    EXPECT_TRUE(contentOf(image) == original);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path("")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"err", "granite.bin"}));
}
