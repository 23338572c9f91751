// Every variant against every fault the simulated probes can show, through the window:
// what the user reads (the "Error" box, or the status line when the page cannot be
// built), the window afterwards, no handle left behind, and a clean installation right
// after the fault is gone. Runs on the virtual clock.
#include "UpdaterFixture.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "platform/emulated/Modules.h"

using testsupport::SimBench;

namespace {

// The FTDI link reports a read that ran out of time by a short count, which the loader
// protocol words; the kernel-driver link throws its own text.
const char* const readTimeout = "hardware error: target JTAG adapter data link read timed out";
const char* const driverReadTimeout = "read operation timed out";
const char* const ready = "Device ready.";
const char* const notInstalled = "<b>Version: </b><i>Not Installed</i>";

// When the fault strikes: while the page reads the installed firmware (the poll shows
// the failure in the status line), or during the installation (the "Error" box).
enum class Phase { pageBuild, install };

// The installed version a page shows when it read the probe's own answer.
const char* const probesVersion = "(the probe's version)";

// What one kind of link makes of a fault.
struct Seen {
    const char* text;  // install: the one "Error" box ("" for none); pageBuild: the status line
    const char* after; // install: the status line under the box; pageBuild: the page's
                       // installed version ("" when no page could be built)
    // Set when the page believed a wrong answer: a click right after the fault is gone
    // fails with this text, and only a page built afresh (the probe plugged in again) installs.
    const char* retry = nullptr;
};

struct Fault {
    const char* name;
    Phase phase;
    void (*arm)(sim::Faults&);
    Seen ftdi;   // variants behind an FTDI chip (dataLinkTransport): the FTDI link, restarts in place
    Seen driver; // the others: the kernel-driver link, reopened after the restart
    bool unplugs = false;
    void (*withhold)() = nullptr; // libraries taken away instead of a probe fault
};

constexpr std::uint8_t connect = 1, disconnect = 2, write = 3, erase = 5, verify = 7, getInfo = 8;

const Seen installed{"", ""};

const Fault faults[] = {
    {"silent", Phase::install, [](sim::Faults& f) { f.silent = true; }, {readTimeout, ready}, {driverReadTimeout, ready}},
    {"busy for ever", Phase::install, [](sim::Faults& f) { f.busyForever = true; }, {"connect failed", ready},
     {"connect failed", ready}},

    {"short reply to get-info", Phase::pageBuild, [](sim::Faults& f) { f.shortReplyCommand = getInfo; f.shortReplyBytes = 40; },
     {"Hardware error: target JTAG adapter data link read timed out.", ""}, {"Read operation timed out.", ""}},
    {"short reply to connect", Phase::install, [](sim::Faults& f) { f.shortReplyCommand = connect; f.shortReplyBytes = 1; },
     {readTimeout, ready}, installed},
    {"short reply to erase", Phase::install, [](sim::Faults& f) { f.shortReplyCommand = erase; f.shortReplyBytes = 1; },
     {"Erase failed : hardware error: target JTAG adapter data link read timed out", ""},
     {"Erase failed : read operation timed out", ""}},
    {"short reply to write", Phase::install, [](sim::Faults& f) { f.shortReplyCommand = write; f.shortReplyBytes = 0; },
     {"Download failed : hardware error: target JTAG adapter data link read timed out", ""},
     {"Download failed : read operation timed out", ""}},
    {"short reply to verify", Phase::install, [](sim::Faults& f) { f.shortReplyCommand = verify; f.shortReplyBytes = 5; },
     {"Verify failed : hardware error: target JTAG adapter data link read timed out", ""},
     {"Verify failed : read operation timed out", ""}},
    {"short reply to disconnect", Phase::install, [](sim::Faults& f) { f.shortReplyCommand = disconnect; f.shortReplyBytes = 1; },
     {readTimeout, ""}, {driverReadTimeout, ""}},

    {"wrong tag to get-info", Phase::pageBuild, [](sim::Faults& f) { f.wrongTagCommand = getInfo; },
     {"Get loader info failed, unexpected tag returned.", ""}, {"Get loader info failed, unexpected tag returned.", ""}},
    {"wrong tag to connect", Phase::install, [](sim::Faults& f) { f.wrongTagCommand = connect; },
     {"connect failed, unexpected tag returned", ready}, {"connect failed, unexpected tag returned", ready}},
    {"wrong tag to erase", Phase::install, [](sim::Faults& f) { f.wrongTagCommand = erase; },
     {"Erase failed : memory erase failed, unexpected tag returned", ""},
     {"Erase failed : memory erase failed, unexpected tag returned", ""}},
    {"wrong tag to write", Phase::install, [](sim::Faults& f) { f.wrongTagCommand = write; },
     {"Download failed : memory write failed, unexpected tag returned", ""},
     {"Download failed : memory write failed, unexpected tag returned", ""}},
    // The verify reply's first two bytes are not examined: the CRC decides.
    {"wrong tag to verify", Phase::install, [](sim::Faults& f) { f.wrongTagCommand = verify; }, installed, installed},
    {"wrong tag to disconnect", Phase::install, [](sim::Faults& f) { f.wrongTagCommand = disconnect; },
     {"disconnect failed, unexpected tag returned", ""}, {"disconnect failed, unexpected tag returned", ""}},

    // The loader says no valid image is installed while the probe runs its application:
    // the page connects in place. Behind the FTDI chip the probe restarts in place; the
    // others leave the bus, and the page keeps its link to the device that left until
    // the probe is plugged in again.
    {"status 0 to get-info", Phase::pageBuild, [](sim::Faults& f) { f.statusZeroCommand = getInfo; },
     {ready, notInstalled}, {ready, notInstalled, "write operation failed"}},
    {"status 0 to connect", Phase::install, [](sim::Faults& f) { f.statusZeroCommand = connect; },
     {"connect failed", ready}, {"connect failed", ready}},
    {"status 0 to erase", Phase::install, [](sim::Faults& f) { f.statusZeroCommand = erase; },
     {"Erase failed : memory erase failed", ""}, {"Erase failed : memory erase failed", ""}},
    {"status 0 to write", Phase::install, [](sim::Faults& f) { f.statusZeroCommand = write; },
     {"Download failed : memory write failed", ""}, {"Download failed : memory write failed", ""}},
    {"status 0 to verify", Phase::install, [](sim::Faults& f) { f.statusZeroCommand = verify; },
     {"Verify failed : crc check mismatch", ""}, {"Verify failed : crc check mismatch", ""}},
    {"status 0 to disconnect", Phase::install, [](sim::Faults& f) { f.statusZeroCommand = disconnect; },
     {"disconnect failed", ""}, {"disconnect failed", ""}},

    {"CRC mismatch", Phase::install, [](sim::Faults& f) { f.crcMismatchOnVerify = 1; },
     {"Verify failed : crc check mismatch", ""}, {"Verify failed : crc check mismatch", ""}},
    {"unplugged at the connect", Phase::install, [](sim::Faults& f) { f.unplugAtCommand = 1; },
     {readTimeout, ready}, {"cannot open device driver", ready}, true},
    {"unplugged while writing", Phase::install, [](sim::Faults& f) { f.unplugAtByte = 5000; },
     {"Download failed : write timed out", ""}, {"Download failed : write operation failed", ""}, true},

    // The chip's requests and the driver's reset-on-pipe control serve the FTDI link only.
    {"vendor requests fail", Phase::install, [](sim::Faults& f) { f.vendorRequestFailures = -1; },
     {"cannot purge RX", ready}, installed},
    {"transmit purge fails", Phase::install,
     [](sim::Faults& f) {
         f.vendorRequestFailures = -1;
         f.vendorRequestFailRequest = 0;
         f.vendorRequestFailValue = 2;
     },
     {"cannot purge TX", ready}, installed},
    {"latency timer refused", Phase::pageBuild,
     [](sim::Faults& f) {
         f.vendorRequestFailures = -1;
         f.vendorRequestFailRequest = 9;
     },
     {"Cannot set latency timer.", ""}, {ready, probesVersion}},
    {"reset-on-pipe fails", Phase::pageBuild, [](sim::Faults& f) { f.resetPipeFailures = -1; },
     {"Cannot set reset on pipe.", ""}, {ready, probesVersion}},

    // The window's links use no library of their own: taking them away changes nothing.
    {"libraries missing", Phase::install, [](sim::Faults&) {}, installed, installed, false,
     [] {
         for (const char* name : {"winusb.dll", "hid.dll", "libusb0.dll"})
             emu::withholdModule(name);
     }},
    {"entry points missing", Phase::install, [](sim::Faults&) {}, installed, installed, false,
     [] {
         emu::withholdEntryPoint("winusb.dll", "WinUsb_Initialize");
         emu::withholdEntryPoint("hid.dll", "HidD_GetSerialNumberString");
         emu::withholdEntryPoint("libusb0.dll", "usb_open");
     }},
};

std::string describeArmed(const Fault& fault)
{
    sim::Faults armed;
    fault.arm(armed);
    return sim::describeFaults(armed);
}

class FaultMatrix : public testsupport::UpdaterFixture {
protected:
    bool holdsImage(const sim::Probe& probe, const FirmwareImageEntry& row) const
    {
        return probe.flash(row.loadAddress, row.imageSize) == std::vector<std::uint8_t>(row.image, row.image + row.imageSize);
    }

    // A few ticks, as the window's timer gives them, until a page shows.
    void pollForPage()
    {
        for (int tick = 0; tick < 3 && !page(); ++tick) {
            SimBench::advanceMs(1000);
            poll();
        }
    }
};

} // namespace

TEST_F(FaultMatrix, CoversEveryFaultOfTheTable)
{
    for (const sim::FaultKey& key : sim::faultKeys) {
        const bool armedSomewhere = std::any_of(std::begin(faults), std::end(faults), [&key](const Fault& fault) {
            sim::Faults armed;
            fault.arm(armed);
            return sim::faultIsSet(armed, key);
        });
        EXPECT_TRUE(armedSomewhere) << key.key << " is met by no row of the matrix";
    }
}

TEST_F(FaultMatrix, EveryVariantMeetsEveryFaultWithOneClearMessageAndInstallsOnceItIsGone)
{
    for (const CatalogueVariant& variant : catalogueVariants()) {
        const bool ftdi = dataLinkTransport(variant.productId) == DataLinkTransport::ftdiChip;
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::to_string(variant.productId) + ": " + fault.name + " (" + describeArmed(fault) + ")");
            const Seen& expected = ftdi ? fault.ftdi : fault.driver;
            boxes.clear();
            sim::Probe& probe = bench.plug({.productId = variant.productId, .serial = variant.serial, .firmware = sim::Firmware::older});
            const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
            sim::Faults armed;
            fault.arm(armed);

            if (fault.phase == Phase::pageBuild) {
                const LoaderInfo held = probe.loaderInfo();
                probe.applyFaults(armed);
                start();
                EXPECT_EQ(status(), expected.text);
                if (*expected.after == '\0') {
                    EXPECT_EQ(page(), nullptr);
                    EXPECT_EQ(emu::openHandleCount(), 0u) << "the failed page left its link open";
                } else if (expected.after == probesVersion) {
                    EXPECT_EQ(installedText(), "<b>Version: </b>" + QString::fromStdString(formatFirmwareVersion(
                                                   held.firmwareMajor, held.firmwareMinor, held.firmwareDescription.data(),
                                                   held.firmwareDescription.size())));
                } else {
                    EXPECT_EQ(installedText(), expected.after);
                }
            } else {
                start();
                ASSERT_NE(page(), nullptr);
                probe.applyFaults(armed);
                if (fault.withhold)
                    fault.withhold();
                click();
                EXPECT_EQ(boxes, *expected.text ? QStringList{expected.text} : QStringList{});
                EXPECT_EQ(status(), expected.after);
                EXPECT_TRUE(installEnabled());
                EXPECT_TRUE(theUpdater->pollEnabled);
                poll();
                if (fault.unplugs) {
                    EXPECT_EQ(page(), nullptr);
                    poll();
                    EXPECT_EQ(status(), noDevices());
                }
            }

            // The fault gone (the probe plugged in again if it left), one click installs.
            probe.faults() = sim::Faults{};
            emu::clearWithheldModules();
            if (expected.retry) {
                boxes.clear();
                click();
                EXPECT_EQ(boxes, QStringList{expected.retry});
                bench.unplug(probe);
                poll();
                EXPECT_EQ(page(), nullptr);
            }
            if (!probe.attached())
                bench.replug(probe);
            pollForPage();
            ASSERT_NE(page(), nullptr);
            boxes.clear();
            click();
            EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
            EXPECT_TRUE(holdsImage(probe, row));
            poll();
            poll();
            EXPECT_EQ(installedText(), version(row));

            updater.reset();
            EXPECT_EQ(emu::openHandleCount(), 0u);
            bench.bus().remove(probe);
        }
    }
}

TEST_F(FaultMatrix, AFlintBelowTheSupportedSerialNumbersIsNeverSpokenTo)
{
    // The serial-number rule of product id 4 decides before any fault can matter.
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        sim::Probe& probe = bench.plug({.productId = 4, .serial = "0401FFFF", .firmware = sim::Firmware::older});
        sim::Faults armed;
        fault.arm(armed);
        probe.applyFaults(armed);
        start();
        EXPECT_EQ(status(), "The attached Quorvane is not supported by Quorvane Update.");
        EXPECT_EQ(page(), nullptr);
        EXPECT_TRUE(probe.commandLog().empty());
        EXPECT_EQ(emu::openHandleCount(), 0u);
        updater.reset();
        bench.bus().remove(probe);
    }
}
