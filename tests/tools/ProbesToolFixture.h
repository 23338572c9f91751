// quorvane-probes run as a process against a temporary bench file of simulated probes:
// the bench, the runs (waited for, or left running for watch and signals), their output.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"

extern char** environ;

namespace probestest {

namespace fs = std::filesystem;

// Every rate instant and every restart immediate; on the virtual clock the sequence's
// own pauses (reopening, busy replies) cost no wall time either.
inline const char* const fastTiming =
    R"({ "usbBytesPerSecond": 0, "commandLatencyUs": 0, "eraseSectorUs": 0, "programBytesPerSecond": 0,)"
    R"( "verifyBytesPerSecond": 0, "leaveDelayMs": 0, "reenumerateMs": 0, "restartBusyReplies": 1,)"
    R"( "ftdiLatencyMs": 1 })";

inline const char* const granite = R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older" })";
inline const char* const basalt = R"({ "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "built-in" })";
inline const char* const unsupported = R"({ "variant": 99, "serial": "0099FF01", "firmware": "none" })";

struct Result {
    int code;
    std::string out;
    std::string err;
};

// The first line of `text` that starts with `prefix`, or empty.
inline std::string lineStartingWith(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return {};
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The catalogue row of a product id (serial numbers that pass every test).
inline const FirmwareImageEntry& rowOf(std::uint16_t productId)
{
    UsbDeviceInfo device;
    device.productId = productId;
    device.serial = "99999999";
    return *findFirmwareImage(device);
}

// "major.minor - text" of a row's image, `minorBack` minor versions back (the bench's older).
inline std::string versionOf(const FirmwareImageEntry& row, int minorBack = 0)
{
    const auto header = decodeFirmwareImageHeader(row.image, row.imageSize);
    return formatFirmwareVersion(header->versionMajor, static_cast<std::uint16_t>(header->versionMinor - minorBack),
                                 header->versionText.data(), header->versionText.size());
}

class ProbesToolTest : public ::testing::Test {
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

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Lets the next run start from the bench's firmware instead of the saved flash.
    void forgetFlash() const
    {
        fs::remove(path("state.json"));
        fs::remove_all(path("state.json.d"));
    }

    // Writes the bench (with a state file, so flash outlives each run) from probe entries.
    void bench(const std::vector<std::string>& probes, const std::string& timing = fastTiming) const
    {
        std::string list;
        for (const std::string& probe : probes)
            list += (list.empty() ? "" : ", ") + probe;
        // Written aside and renamed, so a running watch never reads half a file.
        std::ofstream(path("bench.tmp")) << R"({ "state": "state.json", "timing": )" << timing
                                         << R"(, "probes": [ )" << list << " ] }\n";
        fs::rename(path("bench.tmp"), path("bench.json"));
    }

    // Starts the tool on the bench; `virtualClock` runs it on the emulation's virtual
    // clock, else on the steady clock the program ships with (the fixture's choice when
    // not given). Runs at the same time each get an `output` name of their own for
    // their stdout and stderr files (<output>.out, <output>.err); standard output goes
    // to `outputFd` (a pipe's end) instead when given.
    pid_t start(const std::vector<std::string>& args, std::optional<bool> virtualClock = std::nullopt,
                const std::string& output = "", int outputFd = -1) const
    {
        return startProgram(QUORVANE_PROBES_PROGRAM, args, virtualClock, output, outputFd);
    }

    // As start, for another of our programs on the same bench (the window, say).
    pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                       std::optional<bool> virtualClock = std::nullopt, const std::string& output = "",
                       int outputFd = -1) const
    {
        if (!virtualClock)
            virtualClock = onVirtualClock();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QUORVANE_SIM", 12) != 0)
                env.emplace_back(*e);
        env.push_back("QUORVANE_SIM=" + path("bench.json").string());
        if (*virtualClock)
            env.emplace_back("QUORVANE_SIM_CLOCK=virtual");
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string out = outputFile(output, "out"), err = outputFile(output, "err");
        if (outputFd >= 0)
            posix_spawn_file_actions_adddup2(&files, outputFd, 1);
        else
            posix_spawn_file_actions_addopen(&files, 1, path(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, path(err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0].c_str(), &files, nullptr, pointers(argv).data(),
                                       pointers(env).data());
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(failed, 0) << argv[0];
        return pid;
    }

    // Waits for a started run to end and collects what it wrote. A run still going after
    // a minute, far beyond what any run here needs, is killed and fails the test, so a
    // tool that hangs cannot hang the suite.
    Result finish(pid_t pid, const std::string& output = "") const
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the tool did not end; killed";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(outputFile(output, "out")),
                read(outputFile(output, "err"))};
    }

    Result run(const std::vector<std::string>& args) const { return finish(start(args)); }

    // Waits until the running tool's output satisfies `ready`; false after a minute, as
    // finish() bounds its wait.
    bool awaitOutput(const std::function<bool(const std::string&)>& ready) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!ready(read("out"))) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

protected:
    virtual bool onVirtualClock() const { return true; }

private:
    static std::string outputFile(const std::string& output, const char* stream)
    {
        return output.empty() ? stream : output + "." + stream;
    }

    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> result;
        for (std::string& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    fs::path dir_;
};

enum class SimClock { virtualTime, steady };

// The same tests on both clocks: the virtual one, where the installation's pauses cost
// nothing, and the steady one of the shipped program, with a bench whose own timing is
// zero (the tool's pauses before reopening a probe then take their real second).
class ProbesToolOnClocks : public ProbesToolTest, public ::testing::WithParamInterface<SimClock> {
protected:
    bool onVirtualClock() const override { return GetParam() == SimClock::virtualTime; }
};

inline std::string clockName(const ::testing::TestParamInfo<SimClock>& info)
{
    return info.param == SimClock::virtualTime ? "VirtualClock" : "SteadyClock";
}

inline void PrintTo(SimClock clock, std::ostream* out)
{
    *out << (clock == SimClock::virtualTime ? "virtual clock" : "steady clock");
}

// A failure is one line on stderr, with nothing after it.
inline void expectOneLineError(const Result& r, int code, const std::string& text)
{
    EXPECT_EQ(r.code, code) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("quorvane-probes: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

} // namespace probestest
