// quorvane-probes run as a process against temporary bench files of simulated probes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"

namespace fs = std::filesystem;

namespace {

// Every rate instant and every restart immediate, so a run costs little wall time; the
// sequence's own pauses (reopening, busy replies) still take their real time.
const char* const fastTiming =
    R"({ "usbBytesPerSecond": 0, "commandLatencyUs": 0, "eraseSectorUs": 0, "programBytesPerSecond": 0,)"
    R"( "verifyBytesPerSecond": 0, "leaveDelayMs": 0, "reenumerateMs": 0, "restartBusyReplies": 1,)"
    R"( "ftdiLatencyMs": 1 })";

const char* const granite = R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older" })";
const char* const basalt = R"({ "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "built-in" })";
const char* const unsupported = R"({ "variant": 99, "serial": "0099FF01", "firmware": "none" })";

struct Result {
    int code;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// The first line of `text` that starts with `prefix`, or empty.
std::string lineStartingWith(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return {};
}

std::string versionOf(const FirmwareImageEntry& row, int minorBack = 0)
{
    const auto header = decodeFirmwareImageHeader(row.image, row.imageSize);
    return formatFirmwareVersion(header->versionMajor, static_cast<std::uint16_t>(header->versionMinor - minorBack),
                                 header->versionText.data(), header->versionText.size());
}

const FirmwareImageEntry& graniteRow()
{
    UsbDeviceInfo device;
    device.productId = 16;
    device.serial = "0412ABCD";
    return *findFirmwareImage(device);
}

class ProbesTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps runs from several build trees apart.
        dir_ = fs::temp_directory_path() / ("quorvane-probes-test-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Lets the next run start from the bench's firmware instead of the saved flash.
    void forgetFlash() const { fs::remove(dir_ / "state.json"); }

    // Writes the bench (with a state file, so flash outlives each run) from probe entries.
    void bench(const std::vector<std::string>& probes) const
    {
        std::string list;
        for (const std::string& probe : probes)
            list += (list.empty() ? "" : ", ") + probe;
        std::ofstream(dir_ / "bench.json") << R"({ "state": "state.json", "timing": )" << fastTiming
                                           << R"(, "probes": [ )" << list << " ] }\n";
    }

    Result run(const std::vector<std::string>& args) const
    {
        std::string command = "QUORVANE_SIM=" + quoted((dir_ / "bench.json").string()) + " " +
                              quoted(QUORVANE_PROBES_PROGRAM);
        for (const std::string& arg : args)
            command += " " + quoted(arg);
        command += " >" + quoted((dir_ / "out").string()) + " 2>" + quoted((dir_ / "err").string());
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << command;
        return {WEXITSTATUS(status), read("out"), read("err")};
    }

private:
    std::string read(const std::string& name) const
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// A failure is one line on stderr, with nothing after it.
void expectOneLineError(const Result& r, int code, const std::string& text)
{
    EXPECT_EQ(r.code, code) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("quorvane-probes: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

} // namespace

TEST_F(ProbesTool, ListShowsOnlyPluggedQuorvaneProbesWithVariantSerialAndPath)
{
    bench({});
    Result r = run({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "no Quorvane probe attached\n");

    bench({granite});
    r = run({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "PRODUCT ID  VARIANT           SERIAL    LOCATION");
    const std::string row = lineStartingWith(r.out, "16 ");
    EXPECT_NE(row.find(" Quorvane Granite  0412ABCD  \\\\?\\usb#vid_3a7c&pid_0010#0412abcd#"), std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

    // Another vendor's device and an unplugged probe are not listed; an unknown variant is.
    bench({granite, unsupported, R"({ "variant": 16, "serial": "OTHER001", "vendorId": 4660 })",
           R"({ "variant": 3, "serial": "FT3A0009", "plugged": false })"});
    r = run({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(lineStartingWith(r.out, "16 ").find("0412ABCD"), std::string::npos) << r.out;
    EXPECT_NE(lineStartingWith(r.out, "99 ").find(" unsupported       0099FF01  "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OTHER001"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FT3A0009"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

TEST_F(ProbesTool, InfoReadsTheInstalledFirmwareNextToTheBuiltInImage)
{
    bench({granite, basalt});
    const Result r = run({"info", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lineStartingWith(r.out, "variant:"), "variant:            Quorvane Granite");
    EXPECT_EQ(lineStartingWith(r.out, "serial number:"), "serial number:      0412ABCD");
    // The bench's older firmware is the built-in image one minor version back.
    EXPECT_EQ(lineStartingWith(r.out, "installed firmware:"), "installed firmware: " + versionOf(graniteRow(), 1));
    EXPECT_EQ(lineStartingWith(r.out, "built-in firmware:"), "built-in firmware:  " + versionOf(graniteRow()));

    bench({R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "corrupt" })"});
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"), "installed firmware: not installed");
}

TEST_F(ProbesTool, InstallWritesTheBuiltInImageThatTheNextRunReadsBack)
{
    // A Granite probe running its firmware restarts into the loader by leaving the bus,
    // so this also takes the reopen path.
    bench({granite, basalt});
    const Result r = run({"install", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string size = std::to_string(graniteRow().imageSize);
    const std::vector<std::string> phases = {
        "Connecting to the loader... done",
        "Erasing memory, do not remove Quorvane (" + size + " bytes)... done",
        "Downloading firmware, do not remove Quorvane (" + size + " bytes)... done",
        "Verifying firmware (" + size + " bytes)... done",
        "Installed firmware " + versionOf(graniteRow()) + ".",
    };
    std::size_t at = 0;
    for (const std::string& phase : phases) {
        at = r.out.find(phase + "\n", at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << phase << "\n" << r.out;
    }

    const Result after = run({"info", "0412ABCD"});
    EXPECT_EQ(lineStartingWith(after.out, "installed firmware:"), "installed firmware: " + versionOf(graniteRow()))
        << after.out << after.err;
}

TEST_F(ProbesTool, FailedInstallationEndsWithTheCauseAndANonZeroExit)
{
    struct Case {
        const char* faults;
        const char* error;
        const char* lastPhase;
    };
    const Case cases[] = {
        {R"({ "crcMismatchOnVerify": 1 })", "Verify failed : crc check mismatch", "Verifying firmware"},
        {R"({ "statusZeroCommand": 5 })", "Erase failed : memory erase failed", "Erasing memory"},
        {R"({ "unplugAtByte": 20000 })", "Download failed : ", "Downloading firmware"},
        {R"({ "statusZeroCommand": 1 })", "connect failed", "Connecting to the loader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        forgetFlash();
        bench({std::string(R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "faults": )") + c.faults + " }"});
        const Result r = run({"install"});
        expectOneLineError(r, 1, std::string("quorvane-probes: ") + c.error);
        // The phase that failed is left open, not reported done.
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(last.rfind(c.lastPhase, 0), 0u) << r.out;
        EXPECT_EQ(last.find("done"), std::string::npos) << r.out;
    }
}

TEST_F(ProbesTool, ProbeChoiceAndArgumentMistakesAreOneLineErrors)
{
    struct Case {
        std::vector<std::string> probes;
        std::vector<std::string> args;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {{}, {"info"}, 1, "no Quorvane probe attached"},
        {{}, {"install"}, 1, "no Quorvane probe attached"},
        {{granite, basalt}, {"info"}, 1, "2 Quorvane probes attached; name one by its serial number"},
        {{granite, basalt}, {"install"}, 1, "2 Quorvane probes attached; name one by its serial number"},
        {{granite}, {"info", "0412ABCE"}, 1, "no attached Quorvane probe has serial number 0412ABCE"},
        {{unsupported}, {"install"}, 1, "probe 0099FF01 (product id 99) is not supported"},
        {{granite}, {}, 2, "missing command"},
        {{granite}, {"flash"}, 2, "unknown command 'flash'"},
        {{granite}, {"list", "0412ABCD"}, 2, "list takes no arguments"},
        {{granite}, {"info", "0412ABCD", "extra"}, 2, "too many arguments for info"},
        {{granite}, {"install", "--force"}, 2, "unknown option --force"},
        {{granite}, {"install", ""}, 2, "empty serial number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[0]);
        bench(c.probes);
        const Result r = run(c.args);
        expectOneLineError(r, c.code, c.error);
    }
    // A refused installation did not touch the probe.
    bench({granite});
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"),
              "installed firmware: " + versionOf(graniteRow(), 1));
}
