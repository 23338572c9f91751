// The device layer over the libusb provider, all the way down through the real
// libusb-1.0 to simulated probes served as usbfs device nodes: what a Linux user with
// real probes meets, from listing to a whole installation, unplugging, refused
// permission, silent and misbehaving devices, and the transfer trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libusb.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"
#include "platform/DeviceLocation.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "platform/linux/LibusbErrors.h"
#include "platform/linux/LibusbProvider.h"
#include "RealProbesFixture.h"
#include "support/ThrownText.h"

namespace {

namespace fs = std::filesystem;
using realusb::RealProbes;
using realusb::probesTool;
using realusb::ToolRun;
using sim::usbfs::DescriptorFault;
using sim::usbfs::UsbfsServer;
using sim::usbfs::UsbFaults;
using testsupport::thrownText;
using usbfstest::spec;
using usbfstest::Bytes;

// Plugs simulated probes into a usbfs server, drives them through the listing, link, loader and
// installation code, and checks the outcome from both ends: the error text or data the host gets,
// and the flash or command log inside the probe. Faults are set on the USB side or in the probe
// itself, depending on which layer should fail. Tests that open links also check afterwards that
// no handle, transfer or claim is left. The last two go further, comparing the transfer trace with
// the probe's own log and running the command line tool as a separate process.
std::vector<std::uint8_t> image(const FirmwareImageEntry& row)
{
    return Bytes(row.image, row.image + row.imageSize);
}

TEST_F(RealProbes, EveryVariantIsListedAndTakesAWholeInstallationReopenedWhereItRestarts)
{
    struct Case {
        std::uint16_t productId;
        std::string serial;
        bool reenumerates; // restarts into its loader by leaving the bus
    };
    std::vector<Case> cases;
    // The expected behaviour follows from the transport: variants reached through kernel driver
    // pipes leave the bus when they restart, the others keep their device number.
    for (const CatalogueVariant& v : catalogueVariants())
        cases.push_back({v.productId, v.serial, dataLinkTransport(v.productId) == DataLinkTransport::kernelDriverPipes});
    std::vector<UsbfsServer::Port> ports;
    // All variants are plugged in together, each with older firmware, so every installation has
    // something to replace and must pick its own probe among the others. The ports keep the order
    // of the cases, which lets one index serve both.
    for (const Case& c : cases)
        ports.push_back(server.plug(spec(c.productId, c.serial, sim::Firmware::older)));

    const std::vector<UsbDeviceInfo> listed = probes();
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.serial);
        // Looked up by serial number, so the test does not depend on the order of the listing.
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&c](const UsbDeviceInfo& d) { return d.serialNumber() == c.serial; });
        ASSERT_NE(found, listed.end());
        EXPECT_EQ(found->productId, c.productId);
        EXPECT_EQ(deviceLocation(found->devicePath()), location(ports[i]));
        const FirmwareImageEntry* row = findFirmwareImage(*found);
        ASSERT_NE(row, nullptr);

        // Taken before the installation, because the server's node shows the new number once the
        // probe has come back.
        const int deviceBefore = server.node(ports[i]).device;
        EXPECT_EQ(thrownText([&] { install(*found); }), "<no exception>");
        // Compares two truth values, so it fails both when a probe that should leave the bus stays
        // and when one that should stay leaves.
        EXPECT_EQ(server.node(ports[i]).device != deviceBefore, c.reenumerates)
            << "a probe that restarted by leaving the bus came back as a new device";
        // Read straight from the simulated flash, so this does not rely on the loader's own report
        // of success.
        EXPECT_EQ(flash(ports[i], *row), image(*row));
        const LoaderInfo info = installed(*found);
        EXPECT_TRUE(info.firmwarePresent());
        // The expected version comes from the header of the installed image itself, so a new
        // catalogue image needs no change here.
        const auto header = decodeFirmwareImageHeader(row->image, row->imageSize);
        ASSERT_TRUE(header);
        EXPECT_EQ(info.firmwareMajor, header->versionMajor);
        EXPECT_EQ(info.firmwareMinor, header->versionMinor);
        expectNothingHeld();
    }
}

TEST_F(RealProbes, UnpluggedMidWriteFailsWithTheLinksTextAndComesBackNotInstalled)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    // The unplugging is tied to a byte count and not to a time, so it strikes at the same place in
    // the download on every run.
    server.withProbe(port, [](sim::Probe& probe) { probe.faults().unplugAtByte = 20000; });
    const UsbDeviceInfo device = only();

    EXPECT_EQ(thrownText([&] { install(device); }), "Download failed : write operation failed");
    expectNothingHeld();
    server.flush();
    EXPECT_TRUE(probes().empty());

    // The same probe returns on the same port with what the broken download left in it. It must
    // report no firmware, and a second installation must succeed without any other repair.
    server.replug(port);
    const UsbDeviceInfo back = only();
    EXPECT_EQ(back.serialNumber(), "0412ABCD");
    EXPECT_FALSE(installed(back).firmwarePresent()) << "the page shows Not Installed";
    EXPECT_EQ(thrownText([&] { install(back); }), "<no exception>");
    EXPECT_TRUE(installed(back).firmwarePresent());
    expectNothingHeld();
}

TEST_F(RealProbes, ReadsAreOneStreamWhateverPacketsTheBytesCameIn)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    std::unique_ptr<HDataLink> link = openLink(only(), 2000);
    Bytes sent(100);
    // Since 7 is odd, the 100 values stay distinct even after wrapping at 256: index 36 gives 253
    // and index 37 gives 4. A lost, repeated or swapped byte therefore shows in the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    server.withProbe(port, [&](sim::Probe& probe) { probe.sendToHost(sent); });
    // Two packets (64 + 36 bytes) read in pieces that match neither.
    Bytes got(sent.size());
    ASSERT_EQ(link->read(got.data(), 5), 5);
    // The first read leaves 59 bytes of the 64-byte packet. This one takes those and 11 from the
    // second packet, which leaves 25 for the last read.
    ASSERT_EQ(link->read(got.data() + 5, 70), 70);
    ASSERT_EQ(link->read(got.data() + 75, 25), 25);
    EXPECT_EQ(got, sent);
    // The link has to be closed before the check, as an open one counts as held.
    link.reset();
    expectNothingHeld();
}

TEST_F(RealProbes, APipeServesOneClientAndAnInterfaceHeldElsewhereIsInUse)
{
    UsbFaults driverBound;
    driverBound.kernelDriver = "ftdi_sio"; // detached while the link holds the chip
    server.plug(spec(3, "B3000001"), driverBound);
    const UsbDeviceInfo device = only();
    {
        // The first link lives only in this block, so its handle and claim are gone by the check
        // that follows. The refused second open must leave nothing behind either.
        std::unique_ptr<HDataLink> first = openLink(device, 2000);
        EXPECT_EQ(thrownText([&] { openLink(device, 2000); }), "device already in use");
    }
    expectNothingHeld();

    // Another program holding the interface.
    libusb_context* other = nullptr;
    // A separate libusb context opens the device for itself, so the claim is refused below the
    // provider, as it would be with another program, and not by the provider's own bookkeeping.
    ASSERT_EQ(libusb_init(&other), LIBUSB_SUCCESS);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(other, buildconstants::quorvaneVendorId, 3);
    ASSERT_NE(handle, nullptr);
    // The simulated kernel driver is bound to this interface, and without detaching it the claim
    // would fail as busy.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(thrownText([&] { openLink(device, 2000); }), "device already in use");
    expectNothingHeld();
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(other);
    // Opening and asking the loader again proves that the refusal left no lasting state once the
    // other holder let go.
    EXPECT_EQ(thrownText([&] { installed(device); }), "<no exception>") << "free again";
    expectNothingHeld();
}

TEST_F(RealProbes, PermissionDeniedNamesTheUdevRule)
{
    UsbFaults refused;
    refused.permissionDenied = true;
    const auto port = server.plug(spec(16, "0412ABCD"), refused);
    const UsbDeviceInfo device = only();
    EXPECT_EQ(device.serialNumber(), "0412ABCD") << "sysfs has it: listing needs no permission";
    EXPECT_EQ(deviceLocation(device.devicePath()), location(port));
    // The advice is taken from the same function the provider's users see, so the test fixes how
    // the two parts join and not the wording of the advice.
    EXPECT_EQ(thrownText([&] { openLink(device, 2000); }), "cannot open device driver: " + usbhost::permissionAdvice());
    expectNothingHeld();
}

TEST_F(RealProbes, SilentStalledAndBabblingDevicesEndInTheLinksTexts)
{
    constexpr int timeoutMs = 300;
    struct Case {
        const char* name;
        std::uint16_t productId;
        UsbFaults usb;
        bool silentLoader;
        const char* text;
        bool waits; // the text comes only after the link's time-out
    };
    UsbFaults unanswered;
    unanswered.neverAnswerIn = true;
    UsbFaults stalled;
    stalled.stallIn = -1;
    UsbFaults empty;
    empty.zeroLengthIn = -1;
    UsbFaults babble;
    babble.oversizedIn = -1;
    // Kept in a named string because the cases below hold only pointers into it, so it must
    // outlive them.
    const std::string ftdiTimeout = "hardware error: target JTAG adapter data link read timed out";
    const Case cases[] = {
        {"silent loader", 16, {}, true, "read operation timed out", true},
        {"IN never answered", 16, unanswered, false, "read operation timed out", true},
        {"zero-length replies", 16, empty, false, "read operation timed out", true},
        {"IN stalled", 16, stalled, false, "read operation failed (GetOverlappedResult)", false},
        {"IN babble", 16, babble, false, "read operation failed (GetOverlappedResult)", false},
        {"silent loader behind the chip", 3, {}, true, ftdiTimeout.c_str(), true},
        {"chip's IN never answered", 3, unanswered, false, ftdiTimeout.c_str(), true},
        // The chip link reports a failed raw read as a short one, which the loader names so.
        {"chip's IN stalled", 3, stalled, false, ftdiTimeout.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = server.plug(spec(c.productId, "0412ABCD"), c.usb);
        // This fault sits in the probe, behind working USB transfers, unlike the others, which act
        // on the transfers themselves.
        if (c.silentLoader)
            server.withProbe(port, [](sim::Probe& probe) { probe.faults().silent = true; });
        const UsbDeviceInfo device = only();
        // Started before the link is opened, so the measured time includes opening. That is enough
        // for the lower bound checked below: a text arriving before 300 ms means the link gave up
        // early. No upper bound is checked, which keeps a slow machine from failing the test.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownText([&] {
                      LoaderInfo info;
                      loaderGetInfo(openLink(device, timeoutMs).get(), info);
                  }),
                  c.text);
        if (c.waits) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timeoutMs))
                << "not before the link's time-out";
        }
        expectNothingHeld();
        // Each case plugs in its own probe, and only() expects exactly one, so this one has to go
        // before the next.
        server.unplug(port);
    }
}

TEST_F(RealProbes, DamagedDescriptorsAndOddSerialsGiveClearOutcomes)
{
    struct Case {
        const char* name;
        UsbFaults usb;
        bool listed;
        const char* serial;   // as listed
        // Stays null for a device that is not listed, since there is then nothing to ask.
        const char* getInfo;  // what asking the loader gives
    };
    const auto serialOf = [](const std::u16string& text) {
        // Builds a USB string descriptor: total length, type 3, then UTF-16 units with the low
        // byte first, so U+4E2D becomes 2D 4E. The length must fit one byte: 126 units give 2 +
        // 252 = 254, the longest text that does, while 127 would wrap to 0.
        Bytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
        for (char16_t unit : text) {
            bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        return bytes;
    };
    const auto with = [](DescriptorFault fault) {
        UsbFaults faults;
        faults.descriptors = fault;
        return faults;
    };
    const auto serial = [](Bytes bytes) {
        UsbFaults faults;
        faults.serialDescriptor = std::move(bytes);
        return faults;
    };
    const Case cases[] = {
        {"truncated device descriptor", with(DescriptorFault::truncatedDevice), false, "", nullptr},
        // libusb reads what is there of a configuration that claims more; it is whole enough.
        {"truncated configuration", with(DescriptorFault::truncatedConfiguration), true, "0412ABCD",
         "<no exception>"},
        {"zero-length descriptor", with(DescriptorFault::zeroLengthDescriptor), true, "0412ABCD",
         "cannot open device driver"},
        {"missing endpoint", with(DescriptorFault::missingEndpoint), true, "0412ABCD", "cannot open device driver"},
        // The kernel keeps in sysfs what it could make of them, and the listing takes that.
        {"broken string descriptors", with(DescriptorFault::badStringDescriptors), true, "0412ABCD", "<no exception>"},
        {"overlong serial", serial(serialOf(std::u16string(126, u'9'))), true, "", "<no exception>"},
        {"serial beyond ASCII", serial(serialOf(u"04\u00e9\u4e2d")), true, "", "<no exception>"},
        {"serial with a separator", serial(serialOf(u"04#12")), true, "", "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = server.plug(spec(16, "0412ABCD"), c.usb);
        const std::vector<UsbDeviceInfo> listed = probes();
        // Fatal on purpose, because the checks below read the front of the list.
        ASSERT_EQ(listed.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(listed.front().serialNumber(), c.serial);
            EXPECT_EQ(deviceLocation(listed.front().devicePath()), location(port));
            // Devices whose serial is listed as empty must still open and answer, so a serial that
            // cannot be used does not make the probe unusable.
            EXPECT_EQ(thrownText([&] { installed(listed.front()); }), c.getInfo);
        }
        expectNothingHeld();
        server.unplug(port);
    }
}

// The loader commands in the bytes a trace says went out, as the probe logs them.
std::vector<sim::CommandRecord> commandsIn(const Bytes& sent)
{
    // Walks the byte stream frame by frame, since transfer boundaries need not match command
    // boundaries. Commands without a range keep the record's default address and length.
    std::vector<sim::CommandRecord> commands;
    std::size_t at = 0;
    while (at < sent.size()) {
        sim::CommandRecord command;
        command.code = sent[at];
        const bool ranged = command.code == 3 || command.code == 5 || command.code == 7;
        const std::size_t frame = static_cast<std::size_t>(ranged ? loaderRangeFrameSize : loaderShortFrameSize);
        // An incomplete frame at the end is dropped, and the caller then notices it as a
        // difference in the number of commands.
        if (at + frame > sent.size())
            break;
        if (ranged) {
            // In a ranged frame the address is at offset 5 and the length at offset 9, both 32-bit
            // little-endian.
            command.address = le::get32(sent.data() + at + 5);
            command.length = le::get32(sent.data() + at + 9);
        }
        // Only code 3 is followed by its data in the same stream. With a length of 256 the walk
        // skips the frame and 256 more bytes; otherwise the data would be read as commands.
        at += frame + (command.code == 3 ? command.length : 0);
        commands.push_back(command);
    }
    return commands;
}

TEST_F(RealProbes, TheTraceHoldsEveryLoaderCommandSent)
{
    const fs::path trace = fs::temp_directory_path() / ("quorvane-usb-trace-" + std::to_string(getpid()) + ".jsonl");
    // The fixture has already started a provider without a trace, so it is replaced by one started
    // with the variable set. Clearing the variable right afterwards keeps the later provider from
    // replacing the file.
    stopProvider();
    ASSERT_EQ(setenv("QUORVANE_USB_TRACE", trace.c_str(), 1), 0);
    startProvider();
    unsetenv("QUORVANE_USB_TRACE");

    const auto port = server.plug(spec(5, "S5000001", sim::Firmware::older));
    install(only());
    stopProvider(); // the trace is complete once the provider has ended
    // Gives the fixture a running provider again for its teardown; the probe's log is read from
    // the server and does not need it.
    startProvider();

    Bytes sent;
    std::vector<std::uint32_t> vendorRequests;
    std::ifstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        const auto entry = nlohmann::json::parse(line);
        if (!entry.contains("transfer"))
            continue; // the trace's first line, the probe's arrival
        ASSERT_EQ(entry["result"], "completed") << line;
        if (entry["transfer"] == "bulk" && entry["direction"] == "out") {
            const std::string hex = entry["bytes"];
            // Two hex digits stand for each byte transferred. The check also makes sure the length
            // is even, so the loop below cuts whole pairs: "0851" gives 0x08 and 0x51.
            ASSERT_EQ(hex.size(), 2 * entry["actual"].get<std::size_t>());
            for (std::size_t i = 0; i < hex.size(); i += 2)
                sent.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        // 0x40 marks a vendor request from host to device, which keeps standard requests such as
        // descriptor reads out of the list.
        if (entry["transfer"] == "control" && entry["request"]["bmRequestType"] == "0x40")
            vendorRequests.push_back(entry["request"]["bRequest"].get<std::uint32_t>());
    }
    fs::remove(trace);

    std::vector<sim::CommandRecord> logged;
    server.withProbe(port, [&](sim::Probe& probe) { logged = probe.commandLog(); });
    const std::vector<sim::CommandRecord> traced = commandsIn(sent);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(traced.size(), logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(traced[i].code, logged[i].code);
        EXPECT_EQ(traced[i].address, logged[i].address);
        EXPECT_EQ(traced[i].length, logged[i].length);
    }
    // The FTDI chip's latency timer and purges went out as its vendor requests.
    EXPECT_NE(std::find(vendorRequests.begin(), vendorRequests.end(), 9u), vendorRequests.end());
    EXPECT_NE(std::find(vendorRequests.begin(), vendorRequests.end(), 0u), vendorRequests.end());
}

TEST_F(RealProbes, TheProbesToolListsAndInstallsThroughRealUsbAndNamesTheFixForPermission)
{
    // The ports are kept because the tool must print the bus and device number of each probe,
    // which only the server can confirm.
    const auto granite = server.plug(spec(16, "0412ABCD", sim::Firmware::older));
    const auto basalt = server.plug(spec(3, "B3000001"));
    const ToolRun list = probesTool({"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("0412ABCD"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(location(granite)), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("B3000001"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(location(basalt)), std::string::npos) << list.out;
    EXPECT_EQ(list.err, "") << "nothing about which devices serve it";

    // With two probes plugged in, the serial number has to select the right one each time.
    for (const char* serial : {"0412ABCD", "B3000001"}) {
        const ToolRun result = probesTool({"install", serial});
        EXPECT_EQ(result.code, 0) << serial << result.out << result.err;
    }
    const ToolRun info = probesTool({"info", "0412ABCD"});
    EXPECT_NE(info.out.find("installed firmware: " + std::string("2.14")), std::string::npos) << info.out;

    UsbFaults refused;
    refused.permissionDenied = true;
    // With the other probe unplugged, the refusing one is the only device left for an info call
    // that names no serial.
    server.setUsbFaults(basalt, refused);
    server.unplug(granite);
    const ToolRun denied = probesTool({"info"});
    EXPECT_EQ(denied.code, 1);
    // The whole error output is compared, so a further line or a missing line end fails as well.
    EXPECT_EQ(denied.err, "quorvane-probes: cannot open device driver: " + usbhost::permissionAdvice() + "\n");
}

} // namespace
