// quorvane-image run in-process: inspecting good and bad files, building, restamping, extracting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "ImageTool.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Outcome of one in-process run: the exit code and everything written to the two streams, kept
// apart so that a test can tell a report from an error.
struct Result {
    int code;
    std::string out;
    std::string err;
};

// googletest builds a new fixture object for each test, so the directory and its files are never
// carried from one test to the next.
class ImageTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The directory is named after the running test, so different tests can run at the same
        // time without touching each other's files; two tests of the same name would share one.
        dir_ = fs::temp_directory_path() / ("quorvane-image-test-" + std::string(info->name()));
        // Clears what an interrupted run left behind. A directory that doesn't exist is not an
        // error here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Returns the full path so that a call can stand directly in an argument list. The stream is
    // closed when the function returns, so the bytes are on disk before the tool opens the file.
    // An existing file of that name is replaced, even by shorter content.
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    // A file that can't be opened reads as empty, so a missing output shows up as a failed
    // comparison. The stream buffer iterators keep whitespace bytes, which formatted input would
    // skip.
    Bytes read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The arguments start with the command; there is no program name in front.
    static Result run(const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        const int code = runImageTool(args, out, err);
        return {code, out.str(), err.str()};
    }

    // Returns a copy, so tests can damage it without touching the catalogue. The row isn't checked
    // and must be below firmwareCatalogueSize.
    static Bytes builtin(std::size_t row)
    {
        const FirmwareImageEntry& e = firmwareCatalogue[row];
        return Bytes(e.image, e.image + e.imageSize);
    }

private:
    fs::path dir_;
};

// One clear line on stderr, naming the trouble.
void expectOneLineError(const Result& r, int code, const std::string& fragment)
{
    EXPECT_EQ(r.code, code);
    // Exactly one newline: neither a silent failure nor a second line of output passes.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
}

} // namespace

TEST_F(ImageTool, InfoReportsAWellFormedImage)
{
    // Row 3's image also serves row 4, so the report has to list both.
    const Result r = run({"info", write("marble.bin", builtin(3))});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty());
    for (const char* expected : {"header length:  0x48\n", "(matches the payload)", "version:        3.0\n",
                                 "start address:  0x0800856B", "status:         well-formed",
                                 "suits rows:     3 Quorvane Marble, 4 Quorvane Flint"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
}

TEST_F(ImageTool, InfoRejectsBadFiles)
{
    Bytes truncated = builtin(0);
    // The header survives the cut, so the fault is found by comparing lengths: 1000 bytes are left
    // of a longer image.
    truncated.resize(1000);
    Bytes corrupted = builtin(5);
    // Flips one bit well past the header. The length stays right, so only the checksum can reveal
    // it.
    corrupted[5000] ^= 0x10;
    Bytes shortHeader = builtin(1);
    shortHeader.resize(40);
    // Fixed pseudo-random bytes (17, 148, 23, ...), the same on every run, and long enough not to
    // be turned away as too short.
    Bytes garbage(4096);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 131 + 17);

    struct Case {
        std::string file;
        std::string fragment;
    };
    const Case cases[] = {
        {write("truncated.bin", truncated), "do not add up"},
        {write("corrupted.bin", corrupted), "payload CRC mismatch"},
        {write("garbage.bin", garbage), "not a firmware image"},
        {write("short.bin", shortHeader), "too short"},
        {write("empty.bin", {}), "too short"},
        {path("missing.bin"), "cannot open"},
    };
    for (const Case& c : cases) {
        // Names the file in a failure message, since the expectations in the shared helper report
        // the helper's own lines.
        SCOPED_TRACE(c.file);
        expectOneLineError(run({"info", c.file}), 1, c.fragment);
    }
}

TEST_F(ImageTool, InfoShowsControlBytesOfTheBuildTextEscaped)
{
    // An image's text must not drive the terminal: an escape sequence, a bell, a byte
    // of another encoding and a backslash, on a well-formed and on a damaged image.
    Bytes image = builtin(5);
    const char text[] = "B\x1B[2J\a\xE9\\";
    // sizeof counts the terminating zero, so nine bytes go in from 0x18 and the zero ends the text
    // before what is left of the old one.
    std::copy(text, text + sizeof text, image.begin() + 0x18);
    Bytes damaged = image;
    damaged.resize(1000);
    for (const Bytes& bytes : {image, damaged}) {
        const Result r = run({"info", write("odd-text.bin", bytes)});
        // A backslash in the text comes out doubled, so it can't be mistaken for the start of an
        // escape such as \x07.
        EXPECT_NE(r.out.find("version text:   \"B\\x1B[2J\\x07\\xE9\\\\\"\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("display:        1.1 - B\\x1B[2J\\x07\\xE9\\\\\n"), std::string::npos) << r.out;
        // Where char is signed, bytes from 0x80 up are negative and fall under the first
        // comparison too, so a raw 0xE9 would also fail.
        EXPECT_TRUE(std::none_of(r.out.begin(), r.out.end(), [](char c) { return c != '\n' && (c < 0x20 || c == 0x7F); }));
    }
}

TEST_F(ImageTool, BadArgumentsAreUsageErrors)
{
    // The payload is a real, readable file, so the build cases fail on their arguments and not on
    // their input.
    const std::string payload = write("payload.bin", Bytes(64, 0xAA));
    const std::string out = path("out.bin");
    // Header length, start address and filler are each refused when given alone; the build test
    // passes all three together. Rows count from 0, so the catalogue size is the first row number
    // out of range.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "a", "b"},
        {"build", "--major", "1", "--minor", "0", payload, out},
        {"build", "--major", "x", "--minor", "0", "--text", "t", payload, out},
        {"build", "--major", "70000", "--minor", "0", "--text", "t", payload, out},
        {"build", "--major", "1", "--minor", "0", "--text", std::string(40, 't'), payload, out},
        {"build", "--major", "1", "--minor", "0", "--text", "t", "--header-length", "0x44", payload, out},
        {"build", "--major", "1", "--minor", "0", "--text", "t", "--start-address", "0x100", payload, out},
        {"build", "--major", "1", "--minor", "0", "--text", "t", "--header-length", "0x48", payload, out},
        {"build", "--major", "1", "--minor", "0", "--text", "t", "--filler", "ff", payload, out},
        {"build", "--major", "1", "--major", "2", "--minor", "0", "--text", "t", payload, out},
        {"build", "--bogus", "1", payload, out},
        {"build", "--major"},
        {"extract", std::to_string(firmwareCatalogueSize), out},
        {"extract", "-1", out},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        // Exit code 2 marks bad arguments, while trouble with a file gives 1. The empty case has
        // no args[0] to print.
        EXPECT_EQ(r.code, 2) << (args.empty() ? "(none)" : args[0]) << " " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Nearly every build and extract case names this path, so a usage error must be found before
    // the output is created.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ImageTool, HelpAndVersionGoToStandardOutput)
{
    const Result version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("quorvane-image ") + buildconstants::programVersion + "\n");
    EXPECT_TRUE(version.err.empty());

    const Result help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    // Searching backwards from position 0 can match only at the start, so the help must begin with
    // this text.
    EXPECT_EQ(help.out.rfind("Usage: quorvane-image COMMAND", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version  output version information and exit"), std::string::npos);
    EXPECT_TRUE(help.err.empty());
}

TEST_F(ImageTool, BuildMakesAnImageThatInfoAccepts)
{
    // Folding in the high byte makes each 256-byte block differ: offset 0 holds 0 but offset 256
    // holds 1. A block moved or repeated would be noticed.
    Bytes payload(5000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const Result built = run({"build", "--major", "4", "--minor", "2", "--text", "Build: 20240101-0001",
                              "--header-length", "0x48", "--start-address", "0x0800856B", "--filler", "cd",
                              write("payload.bin", payload), path("image.bin")});
    ASSERT_EQ(built.code, 0) << built.err;

    const Bytes image = read("image.bin");
    // Stops the test on a wrong size, because the lines below index into the image: 72 header
    // bytes plus 5000 make 5072.
    ASSERT_EQ(image.size(), 0x48u + payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + 0x48));
    const auto h = decodeFirmwareImageHeader(image.data(), image.size());
    EXPECT_EQ(firmwareVersionDisplayText(*h), "4.2 - Build: 20240101-0001");
    EXPECT_EQ(h->startAddress, 0x0800856Bu);
    // The text starts at 0x18 and its 20 characters end before 0x2C, so 0x3F shows the filler,
    // which was given as hex digits without a prefix.
    EXPECT_EQ(image[0x40 - 1], 0xCD);
    EXPECT_EQ(run({"info", path("image.bin")}).code, 0);

    // The arguments are well formed, so a missing payload counts as file trouble, with code 1.
    const Result missing = run({"build", "--major", "1", "--minor", "0", "--text", "t", path("nope.bin"), path("x.bin")});
    expectOneLineError(missing, 1, "cannot open");
}

TEST_F(ImageTool, RestampAndExtractWorkOnTheBuiltInImages)
{
    const Result extracted = run({"extract", "5", path("slate.bin"), path("slate.txt")});
    // The restamp below reads the extracted file, so going on after a failure would only blur the
    // cause.
    ASSERT_EQ(extracted.code, 0) << extracted.err;
    EXPECT_EQ(read("slate.bin"), builtin(5));
    const FirmwareImageEntry& slate = firmwareCatalogue[5];
    EXPECT_EQ(read("slate.txt"), Bytes(slate.releaseNotes, slate.releaseNotes + slate.releaseNotesLength));

    const Result restamped =
        run({"restamp", "--major", "1", "--minor", "0", "--text", "Built: May 2 2008", path("slate.bin"), path("old.bin")});
    ASSERT_EQ(restamped.code, 0) << restamped.err;
    const Bytes old = read("old.bin");
    // An empty result means that the check found nothing wrong, so the image is still valid with
    // its new version and text.
    EXPECT_TRUE(checkFirmwareImage(old.data(), old.size()).empty());
    EXPECT_EQ(firmwareVersionDisplayText(*decodeFirmwareImageHeader(old.data(), old.size())),
              "1.0 - Built: May 2 2008");

    Bytes broken = builtin(5);
    // The last byte belongs to the payload. Restamping must refuse the damaged image instead of
    // passing it on under a new version.
    broken.back() ^= 1;
    expectOneLineError(run({"restamp", "--major", "1", "--minor", "0", "--text", "t", write("broken.bin", broken),
                            path("out.bin")}),
                       1, "payload CRC mismatch");

    const Result listing = run({"catalogue"});
    EXPECT_EQ(listing.code, 0);
    EXPECT_NE(listing.out.find("Quorvane Granite"), std::string::npos);
}
