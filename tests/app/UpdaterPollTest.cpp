// The poll against simulated probes: pages built, kept and torn down tick by tick.
#include "UpdaterFixture.h"

#include "link/HException.h"
#include "loader/LoaderProtocol.h"

using testsupport::SimBench;

namespace {

// Drives the updater window against probes on a simulated bus and reads back the status line,
// labels, group states and page after each tick. The tests change the bus first and then call
// poll(), so that every step between two ticks can be checked. start() already includes one poll,
// which is why several tests judge the window straight after it. Tearing a page down and showing
// what is attached next take separate ticks. Tests that call start() in a loop drop the window
// with updater.reset() at the end of each case.
class UpdaterPoll : public testsupport::UpdaterFixture {};

const FirmwareImageEntry& rowOf(const sim::Probe& probe)
{
    const FirmwareImageEntry* row = findFirmwareImage(SimBench::deviceInfo(probe));
    EXPECT_NE(row, nullptr);
    return *row;
}

} // namespace

TEST_F(UpdaterPoll, EachSupportedVariantGetsItsPageAndLeavesWithItsProbe)
{
    start();
    EXPECT_EQ(status(), noDevices());

    // Every variant, with each firmware state in turn.
    const sim::Firmware states[] = {sim::Firmware::builtIn, sim::Firmware::none, sim::Firmware::older,
                                    sim::Firmware::corrupt};
    // Each variant gets one state, not all four: the first is built-in, the second none, the third
    // older, the fourth corrupt, and the fifth begins again with built-in.
    std::size_t next = 0;
    for (const CatalogueVariant& variant : catalogueVariants()) {
        const struct {
            std::uint16_t productId;
            std::string serial;
            sim::Firmware firmware;
        } c{variant.productId, variant.serial, states[next++ % std::size(states)]};
        SCOPED_TRACE(c.productId);
        sim::Probe& probe = bench.plug({.productId = c.productId, .serial = c.serial, .firmware = c.firmware});
        const FirmwareImageEntry& row = rowOf(probe);
        poll();
        ASSERT_NE(page(), nullptr);
        EXPECT_EQ(status(), "Device ready.");
        EXPECT_EQ(variantText(), QString("<b>Variant:</b> ") + row.name);
        EXPECT_EQ(serialText(), QString("<b>Serial Number:</b> ") + QString::fromStdString(c.serial));
        EXPECT_TRUE(hardwareEnabled());
        EXPECT_TRUE(firmwareEnabled());

        // The expectation for two of the states: a corrupt image must read the same as no image at
        // all.
        QString installed = "<b>Version: </b><i>Not Installed</i>";
        if (c.firmware == sim::Firmware::builtIn)
            installed = version(row);
        if (c.firmware == sim::Firmware::older) {
            // The table row knows only the built-in version, so the older one is formatted from
            // what the loader itself reports. The inequality below makes sure the two texts
            // differ; otherwise this case would prove no more than the built-in one.
            const LoaderInfo info = probe.loaderInfo();
            installed = "<b>Version: </b>"
                + QString::fromStdString(formatFirmwareVersion(info.firmwareMajor, info.firmwareMinor,
                                                               info.firmwareDescription.data(), 40));
            EXPECT_NE(installed, version(row));
        }
        EXPECT_EQ(installedText(), installed);
        EXPECT_EQ(imageText(), version(row));
        // The notes are taken by their stored length, and the shown text is expected without
        // carriage returns.
        EXPECT_EQ(notesText(), QString::fromLatin1(row.releaseNotes, row.releaseNotesLength).remove('\r'));
        EXPECT_TRUE(installEnabled());

        // Later ticks keep the page and do nothing but enumerate.
        const std::size_t commands = probe.commandLog().size();
        UpdaterWidget* shown = page();
        poll();
        EXPECT_EQ(page(), shown);
        EXPECT_EQ(probe.commandLog().size(), commands);

        bench.unplug(probe);
        poll();
        EXPECT_EQ(page(), nullptr);
        EXPECT_EQ(status(), "Device ready.") << "the teardown tick changes nothing else";
        EXPECT_EQ(emu::openHandleCount(), 0u);
        // Only this second tick reports the empty bus and clears the labels. It also brings the
        // window back to its state without a probe, from which the next variant starts.
        poll();
        EXPECT_EQ(status(), noDevices());
        EXPECT_EQ(serialText(), "<b>Serial Number:</b> ");
        EXPECT_EQ(variantText(), "<b>Variant:</b> ");
        EXPECT_FALSE(hardwareEnabled());
        EXPECT_FALSE(firmwareEnabled());
    }
}

TEST_F(UpdaterPoll, TextsFromTheProbeShowAsTheyAreNotAsMarkup)
{
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "A<B>&C", .firmware = sim::Firmware::none});
    const FirmwareImageEntry& row = rowOf(probe);
    // The probe is plugged in without firmware and gets a patched image here. This has to come
    // before start(), whose poll already reads the version.
    probe.flashMemory().load(row.loadAddress,
                             withFirmwareVersion(row.image, row.imageSize, 2, 15, "Build <rc1> & co"));
    start();
    ASSERT_NE(page(), nullptr);
    // The labels hold markup of their own, the bold caption, so the probe's characters must be
    // escaped; a raw <B> would be taken as a tag and disappear from the text.
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> A&lt;B&gt;&amp;C");
    EXPECT_EQ(installedText(), "<b>Version: </b>2.15 - Build &lt;rc1&gt; &amp; co");
}

TEST_F(UpdaterPoll, ASecondProbeOrASwapTearsThePageDownForOneTick)
{
    sim::Probe& first = bench.plug({.productId = 16, .serial = "0412AAAA"});
    start();
    ASSERT_NE(page(), nullptr);

    sim::Probe& second = bench.plug({.productId = 6, .serial = "M6BBBBBB"});
    poll();
    EXPECT_EQ(page(), nullptr);
    EXPECT_EQ(status(), "Device ready.");
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> 0412AAAA");
    poll();
    EXPECT_EQ(status(), "Multiple devices connected, attach only one Quorvane.");
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> ");
    EXPECT_FALSE(hardwareEnabled());
    EXPECT_FALSE(firmwareEnabled());

    bench.unplug(first);
    // One tick is enough here: the page went when the second probe came, so there is nothing left
    // to tear down.
    poll();
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> M6BBBBBB");
    EXPECT_EQ(variantText(), "<b>Variant:</b> Quorvane Marble");

    // Swapped between two ticks: another serial number, so the page goes ...
    bench.unplug(second);
    // One probe is attached before and after, so a look at the number of probes alone would miss
    // the change.
    bench.replug(first);
    poll();
    EXPECT_EQ(page(), nullptr);
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> M6BBBBBB");
    // ... and the probe now attached gets its own page one tick later.
    poll();
    ASSERT_NE(page(), nullptr);
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> 0412AAAA");
    EXPECT_EQ(variantText(), "<b>Variant:</b> Quorvane Granite");
    EXPECT_GT(emu::openHandleCount(), 0u) << "the page's link";
}

TEST_F(UpdaterPoll, UnsupportedProbesOnlyChangeTheStatus)
{
    const struct {
        std::uint16_t productId;
        const char* serial;
    } cases[] = {{9, "09000001"}, {4, "04019999"}, {4, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        sim::Probe& probe = bench.plug({.productId = c.productId, .serial = c.serial});
        // Attached at start: the first poll leaves labels and groups as they were built.
        start();
        // Checks come before the poll, so the first round judges the poll made by start() and the
        // second round a later one.
        for (int tick = 0; tick < 2; ++tick) {
            EXPECT_EQ(status(), "The attached Quorvane is not supported by Quorvane Update.");
            EXPECT_EQ(serialText(), "");
            EXPECT_EQ(variantText(), "");
            EXPECT_TRUE(hardwareEnabled());
            EXPECT_TRUE(firmwareEnabled());
            EXPECT_EQ(page(), nullptr);
            poll();
        }
        // The empty log shows that the probe is turned down from its enumeration data, without a
        // command being sent.
        EXPECT_TRUE(probe.commandLog().empty());
        EXPECT_EQ(emu::openHandleCount(), 0u);
        bench.bus().remove(probe);
        // The next case needs a new window, because its labels must not have been written by an
        // earlier poll.
        updater.reset();
    }
}

TEST_F(UpdaterPoll, ALoaderThatDoesNotAnswerIsRetriedEveryTickAndLeavesNothingOpen)
{
    // The same silent loader is reported in different words for the two products, so each case
    // carries its own text.
    const struct {
        std::uint16_t productId;
        const char* status;
    } cases[] = {
        {16, "Read operation timed out."},
        {3, "Hardware error: target JTAG adapter data link read timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productId);
        sim::Probe& probe = bench.plug({.productId = c.productId, .serial = "0412DEAD"});
        // Set before start(), so that the very first poll meets the silent loader.
        probe.faults().silent = true;
        start();
        for (int tick = 1; tick <= 3; ++tick) {
            SCOPED_TRACE(tick);
            EXPECT_EQ(status(), c.status);
            EXPECT_EQ(serialText(), "<b>Serial Number:</b> ");
            EXPECT_EQ(variantText(), "<b>Variant:</b> ");
            EXPECT_TRUE(hardwareEnabled());
            EXPECT_FALSE(firmwareEnabled());
            EXPECT_EQ(page(), nullptr);
            // start() sent the first request, so the count equals the tick: at tick 3 the log
            // holds one from start() and two from the polls.
            EXPECT_EQ(commandCount(probe, 8), tick) << "one get-info per tick";
            EXPECT_EQ(emu::openHandleCount(), 0u);
            poll();
        }
        probe.faults().silent = false;
        // A failed attempt leaves no page behind, so the first tick with an answer builds one
        // directly.
        poll();
        ASSERT_NE(page(), nullptr);
        EXPECT_EQ(status(), "Device ready.");
        EXPECT_TRUE(firmwareEnabled());
        updater.reset();
        bench.bus().remove(probe);
    }
}

namespace {

// A system that lists the probe but refuses the program access to it, and knows what
// the user can do about that (as Linux does without the udev rule).
class RefusingSystem : public emu::DeviceProvider {
public:
    explicit RefusingSystem(emu::DeviceProvider& listing) : listing_(listing) {}
    std::vector<emu::InterfaceRecord> interfaces(const GUID& classGuid) override
    {
        // Listing still works, so the window finds the probe as usual and fails only when it opens
        // it.
        return listing_.interfaces(classGuid);
    }
    std::unique_ptr<emu::DeviceFile> open(const std::string&, DWORD, DWORD, DWORD& error) override
    {
        // The caller learns the reason through this reference; the null result alone would not
        // tell a refusal from another failure.
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    std::string advice(DWORD error) override
    {
        // Advice exists for the refusal only; other errors yield an empty text.
        return error == ERROR_ACCESS_DENIED ? "install the access rule and plug the probe in again" : "";
    }

private:
    // Borrowed, not owned: the wrapped provider must outlive this object.
    emu::DeviceProvider& listing_;
};

} // namespace

TEST_F(UpdaterPoll, ARefusedProbeShowsWhatTheUserCanDoInTheStatusLine)
{
    bench.plug({.productId = 16, .serial = "0412ABCD"});
    RefusingSystem refusing(bench.bus());
    // Put in place before start(), because the first poll already tries to open the probe.
    emu::DeviceProvider* previous = emu::setDeviceProvider(&refusing);
    start();
    // The provider's advice follows the general error after a colon, and the status line adds the
    // full stop.
    EXPECT_EQ(status(), "Cannot open device driver: install the access rule and plug the probe in again.");
    EXPECT_EQ(page(), nullptr);
    // The window goes while the refusing provider is still in place. The previous one is then
    // restored before the local object ends, or the global setting would point to a destroyed
    // provider.
    updater.reset();
    emu::setDeviceProvider(previous);
}
