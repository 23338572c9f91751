// A probe's installation recorded over usbfs replays through the path that recorded it:
// the probe the trace holds served as a usbfs node to the real libusb-1.0 and the libusb
// provider, and the window's installation, quorvane-probes and quorvane-usbfs-bench run
// against it as against the probe that was recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RealProbesFixture.h"
#include "sim/replay/TraceFile.h"
#include "support/ThrownText.h"
#include "trace/LoaderFrames.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using realusb::RealProbes;
using realusb::probesTool;
using realusb::ToolRun;
using sim::replay::RecordedProbe;
using sim::usbfs::ForeignSpec;
using sim::usbfs::NodeCounters;
using sim::usbfs::NodeInfo;
using sim::usbfs::UsbfsServer;
using testsupport::thrownText;
using usbfstest::Bytes;
using usbfstest::spec;

constexpr const char* traceName = "installation.jsonl";

class ReplayedProbes : public RealProbes {
protected:
    ~ReplayedProbes() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The probes a trace holds, read as a bench's replay reads it.
    static std::vector<RecordedProbe> readTrace(const fs::path& trace)
    {
        std::string error;
        auto probes = sim::replay::readReplayTrace(trace.string(), "", error);
        EXPECT_TRUE(probes) << error;
        return probes ? std::move(*probes) : std::vector<RecordedProbe>{};
    }

    // What the provider did to the probe of that serial while fn ran, from a trace it
    // wrote (complete once the provider that wrote it has ended).
    RecordedProbe recordWhile(const std::string& serial, const std::function<void()>& fn)
    {
        const fs::path trace = folder / traceName;
        stopProvider();
        setenv("QUORVANE_USB_TRACE", trace.c_str(), 1);
        startProvider();
        unsetenv("QUORVANE_USB_TRACE");
        fn();
        stopProvider();
        startProvider();
        for (RecordedProbe& probe : readTrace(trace))
            if (probe.name == serial)
                return std::move(probe);
        ADD_FAILURE() << "the trace has no probe " << serial;
        return {};
    }

    // quorvane-probes installing a simulated Granite, recorded into the folder's trace;
    // the probe is unplugged after it, so that the replay is the only one of its serial.
    ToolRun recordToolInstallation()
    {
        const auto simulated = server.plug(spec(16, "0412ABCD", sim::Firmware::older));
        setenv("QUORVANE_USB_TRACE", (folder / traceName).c_str(), 1);
        const ToolRun run = probesTool({"install", "0412ABCD"});
        unsetenv("QUORVANE_USB_TRACE");
        server.unplug(simulated);
        return run;
    }

    // A simulated probe's installation, recorded; the probe is unplugged after it, so
    // that the replay is the only probe of its serial.
    RecordedProbe recordInstallation(std::uint16_t productId, const std::string& serial)
    {
        const auto simulated = server.plug(spec(productId, serial, sim::Firmware::older));
        RecordedProbe recorded = recordWhile(serial, [&] { install(listed(serial)); });
        server.unplug(simulated);
        return recorded;
    }

    UsbfsServer::Port plugReplay(RecordedProbe recorded)
    {
        // The server reports as it goes, after this fixture's members: the lines outlive it.
        return server.plugReplay(std::move(recorded), traceName, [lines = lines](const std::string& line) {
            std::lock_guard lock(lines->mutex);
            lines->said.push_back(line);
        });
    }

    // What the replays said, after each has said how it ended.
    std::vector<std::string> reported(UsbfsServer::Port port)
    {
        server.withReplay(port, [](sim::replay::ReplayedProbe& replay) { replay.finish(); });
        std::lock_guard lock(lines->mutex);
        return lines->said;
    }

    static UsbDeviceInfo listed(const std::string& serial)
    {
        std::vector<UsbDeviceInfo> found;
        for (const UsbDeviceInfo& device : probes())
            if (device.serialNumber() == serial)
                found.push_back(device);
        EXPECT_EQ(found.size(), 1u) << serial;
        return found.empty() ? UsbDeviceInfo{} : found.front();
    }

    // What quorvane-probes install does, with an image of the test's in place of the row's.
    static void installImage(const UsbDeviceInfo& device, const Bytes& image)
    {
        const FirmwareImageEntry* row = findFirmwareImage(device);
        ASSERT_NE(row, nullptr);
        std::unique_ptr<HDataLink> link = openLink(device, InstallationSequence::linkTimeoutMs);
        LoaderInfo info;
        loaderGetInfo(link.get(), info);
        InstallationSequence sequence([](int, int, const char*, const char*) {});
        sequence.run(*row, device, !info.firmwarePresent(), link, image.data(), static_cast<std::uint32_t>(image.size()));
    }

    static std::string matched(const std::string& serial, std::size_t transfers)
    {
        return "replay of " + std::string(traceName) + ", probe " + serial + ": every one of its " +
               std::to_string(transfers) + " transfers was matched";
    }

    const fs::path folder = [] {
        static int made = 0;
        const fs::path path =
            fs::temp_directory_path() / ("replayed-probes-" + std::to_string(getpid()) + "-" + std::to_string(++made));
        fs::create_directories(path);
        return path;
    }();

    struct Lines {
        std::mutex mutex;
        std::vector<std::string> said;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(ReplayedProbes, AnInstallationRecordedOverUsbfsReplaysThroughTheProviderWithEveryTransferMatched)
{
    struct Case {
        std::uint16_t productId;
        std::string serial;
        bool reenumerates; // restarts into its loader by leaving the bus
    };
    const Case cases[] = {{16, "0412ABCD", true}, {3, "B3000001", false}};
    std::vector<std::string> said;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        RecordedProbe recorded = recordInstallation(c.productId, c.serial);
        const std::size_t transfers = recorded.significantSteps();
        ASSERT_GT(transfers, 100u) << "a whole installation";
        const auto port = plugReplay(std::move(recorded));
        const int arrivedAs = server.node(port).device;

        // The replay holds no flash: what it answers is what the trace recorded.
        EXPECT_EQ(thrownText([&] { install(listed(c.serial)); }), "<no exception>");
        EXPECT_EQ(server.node(port).device != arrivedAs, c.reenumerates)
            << "a probe that restarted by leaving the bus came back as a new device";
        said.push_back(matched(c.serial, transfers));
        EXPECT_EQ(reported(port), said);
        expectNothingHeld();
    }
}

TEST_F(ReplayedProbes, AnotherImageDivergesAtTheFirstWriteChunkItChangesAndFailsAsAnUnpluggedProbeDoes)
{
    const RecordedProbe recorded = recordInstallation(16, "0412ABCD");
    const auto port = plugReplay(recorded);
    const UsbDeviceInfo device = listed("0412ABCD");
    const FirmwareImageEntry* row = findFirmwareImage(device);
    ASSERT_NE(row, nullptr);
    constexpr std::uint32_t chunk = 5;
    constexpr std::uint32_t at = 100; // within the chunk
    Bytes image(row->image, row->image + row->imageSize);
    const std::uint8_t original = image[chunk * InstallationSequence::chunkSize + at];
    image[chunk * InstallationSequence::chunkSize + at] = static_cast<std::uint8_t>(original ^ 0xFF);

    // The trace's line of that chunk's data: the OUT after its write command.
    const std::uint32_t address = row->loadAddress + chunk * InstallationSequence::chunkSize;
    int line = 0;
    for (const sim::replay::Appearance& appearance : recorded.appearances)
        for (std::size_t i = 0; i + 1 < appearance.steps.size() && line == 0; ++i) {
            const Bytes& bytes = appearance.steps[i].transfer.bytes;
            const auto frame = usbtrace::parseLoaderFrame(bytes.data(), bytes.size());
            if (frame && frame->command == LoaderCommand::writeMemory && frame->address == address)
                line = appearance.steps[i + 1].line;
        }
    ASSERT_NE(line, 0);

    EXPECT_EQ(thrownText([&] { installImage(device, image); }), "Download failed : write operation failed")
        << "as when the probe is unplugged mid-write";
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "replay of %s, probe 0412ABCD: trace line %d has a bulk OUT of 8192 bytes on endpoint 0x02 (the data "
                  "of write memory at 0x%08x, 8192 bytes); the program sent other bytes from byte %u on (0x%02x where "
                  "the trace has 0x%02x)",
                  traceName, line, address, at, original ^ 0xFFu, original);
    EXPECT_EQ(reported(port), std::vector<std::string>{expected}) << "said once, where it happened";
    EXPECT_TRUE(server.waitForNode(port, [](const NodeInfo& node) { return !node.present; }, std::chrono::seconds(5)))
        << "the probe left the bus for good";
    expectNothingHeld();
}

TEST_F(ReplayedProbes, TheProbesToolInstallingAReplayedProbeEndsAsTheRecordedRunDid)
{
    const ToolRun recordedRun = recordToolInstallation();
    ASSERT_EQ(recordedRun.code, 0) << recordedRun.out << recordedRun.err;
    std::vector<RecordedProbe> recorded = readTrace(folder / traceName);
    ASSERT_EQ(recorded.size(), 1u);
    const std::size_t transfers = recorded.front().significantSteps();
    const auto port = plugReplay(std::move(recorded.front()));

    const ToolRun replayed = probesTool({"install", "0412ABCD"});
    EXPECT_EQ(replayed.code, recordedRun.code);
    EXPECT_EQ(replayed.out, recordedRun.out);
    EXPECT_EQ(replayed.err, recordedRun.err);
    EXPECT_EQ(reported(port), std::vector<std::string>{matched("0412ABCD", transfers)});
}

// quorvane-usbfs-bench run as a maintainer runs it, on a testbed of its own: the
// environment without this suite's preload and testbed, its output in files.
ToolRun runUsbfsBench(const std::vector<std::string>& args, const fs::path& folder)
{
    std::vector<std::string> words{QUORVANE_USBFS_BENCH_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("UMOCKDEV_DIR=", 0) != 0 &&
            text.rfind("QUORVANE_USBFS_REEXEC=", 0) != 0)
            environment.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const fs::path out = folder / "bench.out";
    const fs::path err = folder / "bench.err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    ToolRun run;
    if (posix_spawn(&child, argv[0], &files, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&files);
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    run.out = read(out);
    run.err = read(err);
    return run;
}

TEST_F(ReplayedProbes, TheUsbfsBenchServesABenchsReplayFoundBesideItAndSaysHowItEnded)
{
    const ToolRun recordedRun = recordToolInstallation();
    ASSERT_EQ(recordedRun.code, 0) << recordedRun.out << recordedRun.err;
    const std::size_t transfers = readTrace(folder / traceName).at(0).significantSteps();
    // Named relative to the bench's folder, which is not where the bench runs.
    std::ofstream(folder / "bench.json") << "{\"probes\":[{\"replay\":\"" << traceName << "\"}]}";

    const ToolRun bench =
        runUsbfsBench({(folder / "bench.json").string(), "--", QUORVANE_PROBES_PROGRAM, "install", "0412ABCD"}, folder);
    EXPECT_EQ(bench.code, 0) << bench.err;
    EXPECT_EQ(bench.out, recordedRun.out);
    EXPECT_NE(bench.err.find("quorvane-usbfs-bench: " + matched("0412ABCD", transfers) + "\n"), std::string::npos)
        << bench.err;

    // A program that stops short of the trace's end hears where, once it has ended.
    const ToolRun info =
        runUsbfsBench({(folder / "bench.json").string(), "--", QUORVANE_PROBES_PROGRAM, "info", "0412ABCD"}, folder);
    EXPECT_EQ(info.code, 0) << info.err;
    const std::string stopped = "quorvane-usbfs-bench: replay of " + std::string(traceName) +
                                ", probe 0412ABCD: the program stopped before trace line ";
    const std::size_t lastLine = info.err.rfind('\n', info.err.size() - 2) + 1; // npos + 1: the only line
    EXPECT_EQ(info.err.compare(lastLine, stopped.size(), stopped), 0) << "said last: " << info.err;
}

TEST_F(ReplayedProbes, AnotherMakersDeviceBesideAReplayedProbeIsNeverTouched)
{
    const RecordedProbe recorded = recordInstallation(16, "0412ABCD");
    std::vector<UsbfsServer::Port> others;
    for (const ForeignSpec& other : {
             ForeignSpec{.vendorId = 0x046d, .productId = 0x0825, .interfaceClass = 0x0E, .product = "Webcam",
                         .serial = "CAM0042"},
             ForeignSpec{.vendorId = 0x0403, .productId = 0x6001, .interfaceClass = 0xFF, .product = "UART",
                         .serial = "A50285BI"},
         })
        others.push_back(server.plugForeign(other));
    sim::usbfs::UsbFaults hanging;
    hanging.neverAnswerControl = true;
    others.push_back(server.plugForeign({.vendorId = 0x1a86, .productId = 0x7523, .serial = "HANGS0001"}, hanging));
    server.resetCounters();

    const auto port = plugReplay(recorded);
    EXPECT_EQ(thrownText([&] { install(listed("0412ABCD")); }), "<no exception>");
    EXPECT_EQ(reported(port), std::vector<std::string>{matched("0412ABCD", recorded.significantSteps())});
    for (const UsbfsServer::Port other : others) {
        const NodeCounters touched = server.nodeCounters(other);
        EXPECT_EQ(touched.opens, 0u) << other;
        EXPECT_EQ(touched.ioctls, 0u) << other;
        EXPECT_EQ(touched.controlRequests, 0u) << other;
    }
    expectNothingHeld();
}

} // namespace
