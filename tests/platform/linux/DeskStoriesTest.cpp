// A probe on a bus that looks like a real desk: other makers' devices beside it (one
// whose node only root may open, one that never answers on endpoint 0), probes whose
// strings sysfs lacks, and hours of plugging and unplugging. Listing, polling and
// installing touch nothing that is not a probe, and touch a probe only to install it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RealProbesFixture.h"
#include "page/PollDecision.h"
#include "platform/ProbeLock.h"
#include "support/ThrownText.h"

namespace {

using realusb::RealProbes;
using realusb::probesTool;
using realusb::ToolRun;
using sim::usbfs::ForeignSpec;
using sim::usbfs::NodeCounters;
using sim::usbfs::UsbfsServer;
using sim::usbfs::UsbFaults;
using testsupport::thrownText;
using usbfstest::Bytes;
using usbfstest::spec;

class Desk : public RealProbes {
protected:
    // Six devices of other makers as a desk has them, one whose node only root may
    // open, and one that hangs on every request to endpoint 0.
    void plugOtherDevices()
    {
        const ForeignSpec others[] = {
            {.vendorId = 0x046d, .productId = 0xc52b, .interfaceClass = 0x03, .product = "Receiver", .serial = ""},
            {.vendorId = 0x046d, .productId = 0x0825, .interfaceClass = 0x0E, .product = "Webcam", .serial = "CAM0042"},
            {.vendorId = 0x18d1, .productId = 0x4ee7, .interfaceClass = 0xFF, .product = "Phone", .serial = "PH0NE77"},
            {.vendorId = 0x0781, .productId = 0x5581, .interfaceClass = 0x08, .product = "Stick", .serial = "4C5300011"},
            {.vendorId = 0x0bda, .productId = 0x8153, .interfaceClass = 0x02, .product = "Ethernet", .serial = "00E04C"},
            {.vendorId = 0x0403, .productId = 0x6001, .interfaceClass = 0xFF, .product = "UART", .serial = "A50285BI"},
        };
        for (const ForeignSpec& other : others)
            foreign.push_back(server.plugForeign(other));
        UsbFaults rootOnly;
        rootOnly.permissionDenied = true;
        foreign.push_back(server.plugForeign({.vendorId = 0x05ac, .productId = 0x12a8, .serial = "ROOTONLY1"}, rootOnly));
        UsbFaults hanging;
        hanging.neverAnswerControl = true;
        foreign.push_back(server.plugForeign({.vendorId = 0x1a86, .productId = 0x7523, .serial = "HANGS0001"}, hanging));
    }

    // libusb hears of arrivals and departures on a thread of its own, a moment after
    // the node changed; the window's next tick would see them.
    bool listedSoon(std::size_t count)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (probes().size() != count) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // What was done to the other makers' nodes, all added up.
    NodeCounters touchedOthers() const
    {
        NodeCounters sum;
        for (const UsbfsServer::Port port : foreign) {
            const NodeCounters counted = server.nodeCounters(port);
            sum.opens += counted.opens;
            sum.ioctls += counted.ioctls;
            sum.controlRequests += counted.controlRequests;
        }
        return sum;
    }

    std::vector<UsbfsServer::Port> foreign;
};

TEST_F(Desk, ListingPollingAndInstallingNeverTouchAnotherMakersDevice)
{
    plugOtherDevices();
    const auto granite = server.plug(spec(16, "0412ABCD", sim::Firmware::older));
    const auto basalt = server.plug(spec(3, "B3000001", sim::Firmware::older));

    // The window's poll, tick after tick; the probes' strings come from sysfs.
    for (int tick = 0; tick < 5; ++tick) {
        const std::vector<UsbDeviceInfo> listed = attachedQuorvaneDevices();
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(decidePoll(listed, false, "", true).action, PollDecision::Action::showMultipleDevices);
    }
    EXPECT_EQ(server.nodeCounters(granite).opens, 0u) << "a poll opens no probe either";
    EXPECT_EQ(server.nodeCounters(basalt).opens, 0u);

    const ToolRun list = probesTool({"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("0412ABCD"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("CAM0042"), std::string::npos) << list.out;

    const ToolRun installed = probesTool({"install", "0412ABCD"});
    EXPECT_EQ(installed.code, 0) << installed.out << installed.err;
    EXPECT_EQ(thrownText([&] { install(probes().back()); }), "<no exception>") << "the window's installation";

    const NodeCounters others = touchedOthers();
    EXPECT_EQ(others.opens, 0u);
    EXPECT_EQ(others.ioctls, 0u);
    EXPECT_EQ(others.controlRequests, 0u);
    expectNothingHeld();
}

TEST_F(Desk, TheTraceRecordsNothingOfAnotherMakersDevice)
{
    const std::filesystem::path trace =
        std::filesystem::temp_directory_path() / ("desk-trace-" + std::to_string(getpid()) + ".jsonl");
    stopProvider();
    ASSERT_EQ(setenv("QUORVANE_USB_TRACE", trace.c_str(), 1), 0);
    startProvider();
    unsetenv("QUORVANE_USB_TRACE");
    plugOtherDevices();
    UsbFaults noStrings; // read over endpoint 0 then, and traced
    noStrings.noStringAttributes = true;
    const auto probe = server.plug(spec(16, "0412ABCD"), noStrings);
    ASSERT_EQ(probes().size(), 1u);
    stopProvider();
    startProvider();
    const auto name = [this](UsbfsServer::Port port) { return "\"device\":\"3-" + std::to_string(server.node(port).device) + "\""; };

    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(trace);
    EXPECT_NE(text.find(name(probe)), std::string::npos) << "the probe's string requests: " << text;
    // A listing alone records the probe it found, with what its strings said.
    EXPECT_NE(text.find(name(probe) + R"(,"event":"arrived","vendor_id":"0x3a7c","product_id":"0x0010","serial":"0412ABCD")"),
              std::string::npos)
        << text;
    for (const UsbfsServer::Port other : foreign)
        EXPECT_EQ(text.find(name(other)), std::string::npos) << name(other);
}

TEST_F(Desk, StringsSysfsLacksAreReadFromTheProbeAndATransientFailureRecoversAtTheNextPoll)
{
    UsbFaults flaky;
    flaky.noStringAttributes = true;
    flaky.serialStringFailures = 1;
    const auto port = server.plug(spec(16, "0412ABCD"), flaky);
    EXPECT_EQ(only().serialNumber(), "") << "the first read failed";
    const UsbDeviceInfo recovered = only();
    EXPECT_EQ(recovered.serialNumber(), "0412ABCD") << "the next poll reads it again";
    EXPECT_EQ(recovered.manufacturer, "Quorvane");
    const std::uint64_t requests = server.nodeCounters(port).controlRequests;
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(only().serialNumber(), "0412ABCD");
    EXPECT_EQ(server.nodeCounters(port).controlRequests, requests) << "a complete identity is read once";
}

TEST_F(Desk, AProbeWhoseStringsCannotBeHadIsTriedABoundedNumberOfTimes)
{
    struct Case {
        const char* name;
        UsbFaults faults;
        std::uint64_t opens; // at most, over a dozen polls
    };
    UsbFaults failing;
    failing.noStringAttributes = true;
    failing.serialStringFailures = -1;
    UsbFaults hanging;
    hanging.noStringAttributes = true;
    hanging.neverAnswerControl = true;
    UsbFaults refused;
    refused.noStringAttributes = true;
    refused.permissionDenied = true;
    const Case cases[] = {
        {"serial always stalls", failing, usbhost::LibusbProvider::identityAttempts},
        {"endpoint 0 never answers", hanging, usbhost::LibusbProvider::identityAttempts},
        // Refused once and remembered (whether the refused open reaches the node at
        // all is umockdev's affair).
        {"node refused", refused, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = server.plug(spec(16, "0412ABCD"), c.faults);
        for (int tick = 0; tick < 12; ++tick) {
            const std::vector<UsbDeviceInfo> listed = probes();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed.front().serialNumber(), "");
        }
        EXPECT_LE(server.nodeCounters(port).opens, c.opens);
        expectNothingHeld();
        server.unplug(port);
    }
}

TEST_F(Desk, ASecondConsoleInstallOfAProbeFailsAtOnceAndTouchesNothing)
{
    sim::ProbeSpec slate = spec(5, "S5000001", sim::Firmware::older);
    slate.timing.programBytesPerSecond = 8'000; // two seconds of writing
    const auto port = server.plug(slate);
    realusb::RunningTool first({"install", "S5000001"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!probelock::ProbeLock::holder("S5000001") && first.running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Held first, then opened: the first run is under way once both happened.
    while (server.nodeCounters(port).opens == 0 && first.running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(probelock::ProbeLock::holder("S5000001").has_value());

    const std::uint64_t opens = server.nodeCounters(port).opens;
    const ToolRun second = probesTool({"install", "S5000001"});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "quorvane-probes: probe S5000001 is in use by quorvane-probes (process " +
                              std::to_string(first.pid()) + ", user " + probelock::thisProgram().user + "); try again once it has finished\n");
    EXPECT_EQ(server.nodeCounters(port).opens, opens) << "the second one never opened the probe";
    EXPECT_TRUE(first.running()) << "met in the middle of the first";
    const ToolRun installed = first.finish();
    EXPECT_EQ(installed.code, 0) << installed.out << installed.err;
    const FirmwareImageEntry& row = *findFirmwareImage(only());
    EXPECT_EQ(flash(port, row), Bytes(row.image, row.image + row.imageSize));
}

// A station: probes on one hub beside other makers' devices, installed at the same time
// by quorvane-probes' workers, each a process with its own libusb. The Granites restart
// into their loader by leaving the bus and coming back as new devices, which every
// worker must hear of to reopen its probe; the Basalt restarts in place.
TEST_F(Desk, AStationInstallsProbesInParallelAndEachWorkerReopensItsProbeAfterItReEnumerates)
{
    plugOtherDevices();
    struct Station {
        std::uint16_t productId;
        const char* serial;
        bool reenumerates;
    };
    const Station probesOnHub[] = {
        {16, "0412B001", true}, {16, "0412B002", true}, {16, "0412B003", true}, {3, "B3000001", false}};
    std::vector<UsbfsServer::Port> ports;
    std::vector<int> devicesBefore;
    for (const Station& probe : probesOnHub) {
        ports.push_back(server.plug(spec(probe.productId, probe.serial, sim::Firmware::older)));
        devicesBefore.push_back(server.node(ports.back()).device);
    }

    const ToolRun run = probesTool({"install", "--all", "--jobs=4"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Summary: 4 installed\n"), std::string::npos) << run.out;
    for (std::size_t i = 0; i < std::size(probesOnHub); ++i) {
        SCOPED_TRACE(probesOnHub[i].serial);
        EXPECT_NE(run.out.find(std::string(probesOnHub[i].serial) + ": Installed firmware "), std::string::npos)
            << run.out;
        EXPECT_EQ(server.node(ports[i]).device != devicesBefore[i], probesOnHub[i].reenumerates);
        UsbDeviceInfo device;
        device.productId = probesOnHub[i].productId;
        device.serial = probesOnHub[i].serial;
        const FirmwareImageEntry& row = *findFirmwareImage(device);
        EXPECT_EQ(flash(ports[i], row), Bytes(row.image, row.image + row.imageSize));
    }
    EXPECT_EQ(touchedOthers().opens, 0u) << "no worker opened another maker's device";
}

// With QUORVANE_USB_TRACE a parallel run writes a trace per process: the coordinator's
// under the name given, each worker's beside it (NAME.<process id>), so that no process
// replaces another's and every probe's transfers are kept, each in one file only.
TEST_F(Desk, AParallelRunsTraceKeepsEveryProbesTransfersInAFileOfEachProcess)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("desk-parallel-trace-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path trace = dir / "trace.jsonl";
    const auto granite = server.plug(spec(16, "0412ABCD", sim::Firmware::older));
    const auto basalt = server.plug(spec(3, "B3000001", sim::Firmware::older));
    ASSERT_EQ(setenv("QUORVANE_USB_TRACE", trace.c_str(), 1), 0);
    const ToolRun run = probesTool({"install", "--all", "--jobs=2"});
    unsetenv("QUORVANE_USB_TRACE");
    EXPECT_EQ(run.code, 0) << run.out << run.err;

    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        files[entry.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(files.size(), 3u) << "the coordinator's and one per worker";
    EXPECT_EQ(files.count("trace.jsonl"), 1u);
    const std::regex deviceField("\"device\":\"([^\"]+)\"");
    std::set<std::string> traced;
    for (const auto& [name, text] : files) {
        if (name == "trace.jsonl")
            continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("trace.jsonl.", 0), 0u);
        EXPECT_NE(text.find("\"transfer\":\"bulk\",\"direction\":\"out\""), std::string::npos)
            << "the worker's writes to its probe";
        // Every process records the probes its listings saw; the transfers are each worker's own.
        std::set<std::string> devices;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (line.find("\"transfer\":") != std::string::npos && std::regex_search(line, match, deviceField))
                devices.insert(match[1]);
        }
        for (const std::string& device : devices)
            EXPECT_TRUE(traced.insert(device).second) << device << " is in two workers' traces";
    }
    for (const UsbfsServer::Port port : {granite, basalt}) {
        const std::string name = std::to_string(server.node(port).bus) + "-" + std::to_string(server.node(port).device);
        EXPECT_EQ(traced.count(name), 1u) << name << " as it is after the installation";
    }
}

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// What the descriptors are, for a failure message.
std::string descriptorTargets()
{
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failure;
        text += entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), failure).string() + "\n";
    }
    return text;
}

// Resident memory in KiB.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST_F(Desk, HundredsOfHotplugCyclesWithOtherDevicesPresentLeaveDescriptorsAndMemoryFlat)
{
    constexpr int cycles = 300;
    constexpr int warmUp = 30;
    plugOtherDevices();
    const auto probe = server.plug(spec(5, "S5000001"));
    std::size_t descriptors = 0;
    long memory = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (cycle == warmUp) {
            descriptors = openDescriptors();
            memory = residentKiB();
        }
        server.unplug(probe);
        ASSERT_TRUE(listedSoon(0)) << cycle;
        if (cycle % 10 == 0)
            server.replug(foreign[static_cast<std::size_t>(cycle / 10) % foreign.size()]);
        server.replug(probe);
        ASSERT_TRUE(listedSoon(1)) << cycle;
        ASSERT_EQ(only().serialNumber(), "S5000001") << cycle;
    }
    // libusb's own thread may still be reading the last arrival's sysfs files.
    EXPECT_LE(openDescriptors(), descriptors + 2) << "after " << warmUp << " cycles: " << descriptors << "\n"
                                                  << descriptorTargets();
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer keeps freed memory aside for a while
    EXPECT_LT(residentKiB() - memory, 2048) << "KiB more than after " << warmUp << " cycles";
#else
    (void)memory;
#endif
    EXPECT_LE(server.appearancesKept(), foreign.size() + 1);
    EXPECT_EQ(touchedOthers().opens, 0u);
}

} // namespace
