// The stories of a Linux user with real probes share this: the emulation served by the
// libusb provider against probes (and other makers' devices) served as usbfs nodes,
// and quorvane-probes started as a process under the same testbed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbProvider.h"
#include "sim/usbfs/UsbfsFixture.h"
#include "sim/usbfs/UsbfsServer.h"

// Lets tests use the device layer as the programs do, over real libusb against simulated probes.
// The fixture first brings up the usbfs testbed, then makes a libusb provider the current device
// provider and lets the emulated clock pump its events; teardown undoes this in reverse. Helpers
// list, open, install and inspect probes through the same calls the programs make, while the
// server gives a second view from inside the probe. Separately, a child process runs the command
// line tool with its output caught in files, and is reaped before its result is read.
extern char** environ;

namespace realusb {

using sim::usbfs::UsbfsServer;
using usbfstest::Bytes;

// The emulation served by the libusb provider on the steady clock, as the programs
// run it without QUORVANE_SIM.
class RealProbes : public ::testing::Test {
protected:
    RealProbes() { startProvider(); }
    ~RealProbes() override { stopProvider(); }

    // Kept apart from the constructor so that a test can end the provider and start another under
    // a changed environment. The clock is set up before the provider becomes current, so no device
    // call runs without its event handler.
    void startProvider()
    {
        provider = std::make_unique<usbhost::LibusbProvider>();
        emu::Clock& clock = emu::Clock::instance();
        clock.useSteadyTime();
        clock.clearEvents();
        clock.setEventHandler([this](emu::Clock::Nanos deadline) { provider->handleEventsUntil(deadline); });
        previous = emu::setDeviceProvider(provider.get());
    }

    void stopProvider()
    {
        // Handles go first, while the provider that opened them is still current. The provider
        // itself is destroyed last, because the clock's handler calls into it until it is cleared.
        emu::closeAllHandles();
        emu::setDeviceProvider(previous);
        emu::Clock::instance().setEventHandler(nullptr);
        emu::Clock::instance().useVirtualTime();
        provider.reset();
    }

    // The probes as the window's poll lists them.
    static std::vector<UsbDeviceInfo> probes()
    {
        return filterUsbDevices(enumerateUsbDevices(0), buildconstants::quorvaneVendorId, -1);
    }

    static UsbDeviceInfo only()
    {
        // A helper that returns a value cannot use ASSERT, so a wrong count is recorded as a
        // failure and an empty device is returned instead of reading the front of an empty list.
        const std::vector<UsbDeviceInfo> listed = probes();
        EXPECT_EQ(listed.size(), 1u);
        return listed.empty() ? UsbDeviceInfo{} : listed.front();
    }

    static std::unique_ptr<HDataLink> openLink(const UsbDeviceInfo& device, int timeoutMs)
    {
        std::unique_ptr<HDataLink> link(openDataLink(device));
        link->setTimeout(timeoutMs);
        return link;
    }

    // What quorvane-probes install does: read what is installed, then the sequence.
    static void install(const UsbDeviceInfo& device)
    {
        // A product without a catalogue row throws, so a test sees it as exception text like any
        // other installation failure.
        const FirmwareImageEntry* row = findFirmwareImage(device);
        if (!row)
            throw HException("no image for product id " + std::to_string(device.productId));
        std::unique_ptr<HDataLink> link = openLink(device, InstallationSequence::linkTimeoutMs);
        LoaderInfo info;
        loaderGetInfo(link.get(), info);
        InstallationSequence sequence([](int, int, const char*, const char*) {});
        sequence.run(*row, device, !info.firmwarePresent(), link);
    }

    static LoaderInfo installed(const UsbDeviceInfo& device)
    {
        LoaderInfo info;
        // The temporary link lives to the end of this statement, so it is already closed when the
        // caller checks that nothing is held.
        loaderGetInfo(openLink(device, 2000).get(), info);
        return info;
    }

    Bytes flash(UsbfsServer::Port port, const FirmwareImageEntry& row)
    {
        Bytes bytes;
        server.withProbe(port, [&](sim::Probe& probe) { bytes = probe.flash(row.loadAddress, row.imageSize); });
        return bytes;
    }

    // Meant for points where every link should be gone: a handle, a pending transfer or a claimed
    // interface left over each shows up as its own count.
    void expectNothingHeld() const
    {
        EXPECT_EQ(emu::openHandleCount(), 0u);
        EXPECT_EQ(provider->transfersInFlight(), 0u);
        EXPECT_EQ(provider->claimedInterfaces(), 0u);
    }

    std::string location(UsbfsServer::Port port) const
    {
        // Read from the node at the time of the call, since a probe that leaves the bus returns
        // with another device number.
        return "USB bus " + std::to_string(server.node(port).bus) + " device " +
               std::to_string(server.node(port).device);
    }

    UsbfsServer server; // before libusb starts: the testbed must exist then
    std::unique_ptr<usbhost::LibusbProvider> provider;
    emu::DeviceProvider* previous = nullptr;
};

// quorvane-probes itself, started as the user starts it (without QUORVANE_SIM), under
// the same testbed: its own output files, file modes that hold for it.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Owns one child process and the temporary directory that holds its output. Copying is barred
// because two owners would both reap the child and delete the directory.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args)
    {
        static int runs = 0;
        // The process id separates test programs running side by side, and the counter separates
        // runs within one.
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvane-probes-usb-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
        std::filesystem::create_directories(dir_);
        const std::string outPath = (dir_ / "out").string();
        const std::string errPath = (dir_ / "err").string();
        std::vector<std::string> words{QUORVANE_PROBES_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        // These pointers refer into the strings of words, which must therefore stay unchanged
        // until execve has used them.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        unsetenv("QUORVANE_SIM");
        child_ = fork();
        if (child_ == 0) {
            // As a user runs it: file modes hold for it (root would pass them after exec).
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            execve(QUORVANE_PROBES_PROGRAM, argv.data(), environ);
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the test process.
            _exit(127);
        }
    }
    ~RunningTool()
    {
        // A child already waited for is left alone, since its process id may belong to another
        // process by now.
        if (child_ > 0 && !finished_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    pid_t pid() const { return child_; }
    bool running()
    {
        if (finished_ || child_ <= 0)
            return false;
        int status = 0;
        if (waitpid(child_, &status, WNOHANG) != child_)
            return true;
        // The exit status can be collected just once, so it is stored here and finish() skips its
        // own wait.
        finished_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    ToolRun finish()
    {
        if (child_ > 0 && !finished_) {
            int status = 0;
            waitpid(child_, &status, 0);
            finished_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        const auto read = [](const std::filesystem::path& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        // The files are read after the child has ended, so they hold its whole output. A child
        // ended by a signal gives code -1.
        return {code_, read(dir_ / "out"), read(dir_ / "err")};
    }

private:
    std::filesystem::path dir_;
    pid_t child_ = -1;
    bool finished_ = false;
    int code_ = -1;
};

inline ToolRun probesTool(const std::vector<std::string>& args)
{
    // The result is built before the temporary tool is destroyed and its directory removed.
    return RunningTool(args).finish();
}

} // namespace realusb
