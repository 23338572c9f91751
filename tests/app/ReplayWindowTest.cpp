// The window against probes replayed from the project's traces (tests/traces, recorded
// from quorvane-probes install over usbfs): it shows what the recorded probe held,
// installs as the console tool did, comes back with what the probe then reported, and
// every transfer the trace holds is matched, no more and no fewer.
#include "UpdaterFixture.h"

#include <memory>
#include <string>
#include <vector>

#include "sim/replay/ReplayedProbe.h"
#include "sim/replay/TraceFile.h"

using testsupport::SimBench;

namespace {

// Puts recorded probes on the fixture's bench and collects the lines they report.
class ReplayWindow : public testsupport::UpdaterFixture {
protected:
    // Null means the trace could not be read. ADD_FAILURE marks the test failed but does not end
    // it, so the caller has to assert the result before going on.
    std::shared_ptr<sim::replay::ReplayedProbe> replay(const std::string& name)
    {
        std::string error;
        auto recorded = sim::replay::readReplayTrace(std::string(QUORVANE_TRACES_DIR) + "/" + name, "", error);
        if (!recorded) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        auto probe = std::make_shared<sim::replay::ReplayedProbe>(recorded->front(), name, emu::Clock::instance(),
                                                                  [this](const std::string& line) { said.push_back(line); });
        bench.bus().addReplay(probe);
        return probe;
    }

    static QString shownVersion(const char* text) { return QString("<b>Version: </b>") + text; }

    std::vector<std::string> said;
};

} // namespace

TEST_F(ReplayWindow, ConsoleTracesReplayThroughTheWindowToTheSameResult)
{
    const struct {
        const char* trace;
        const char* serial;
        const char* before; // what the page shows the recorded probe held
        // Differs from before in the version number alone, 2.13 against 2.14 in the first row with
        // the build text unchanged, so a page still showing the old reading fails.
        const char* after;
    } cases[] = {
        {"granite-older.jsonl", "0412ABCD", "2.13 - Build: 20100917-0986", "2.14 - Build: 20100917-0986"},
        {"basalt-older.jsonl", "FT3A0001", "2.15 - Build: 20110322-1178", "2.16 - Build: 20110322-1178"},
        {"slate-busy.jsonl", "FT5B0001", "1.0 - Built: June 18 2008, 14:37:09", "1.1 - Built: June 18 2008, 14:37:09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        // The cases share one fixture: a line kept from the previous trace would make the count
        // below 2 instead of 1.
        said.clear();
        // On the bus before start(), because the window's constructor already polls once and the
        // page is expected without a further poll().
        const auto probe = replay(c.trace);
        ASSERT_TRUE(probe);
        start();
        ASSERT_NE(page(), nullptr) << status().toStdString();
        EXPECT_EQ(serialText(), QString("<b>Serial Number:</b> ") + c.serial);
        EXPECT_EQ(installedText(), shownVersion(c.before));
        click();
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
        poll();
        poll();
        ASSERT_NE(page(), nullptr) << status().toStdString();
        EXPECT_EQ(installedText(), shownVersion(c.after)) << "read back from the probe, as the trace has it";
        EXPECT_EQ(status(), "Device ready.");
        // The streamed text is evaluated only when the check fails, so divergence() is
        // dereferenced only when there is one.
        EXPECT_FALSE(probe->divergence()) << *probe->divergence();
        probe->finish();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("every one of its"), std::string::npos) << said[0];
        // The window goes before its probe does, and both before the next case, whose start() must
        // find only its own probe.
        updater.reset();
        bench.bus().removeReplay(*probe);
    }
}

TEST_F(ReplayWindow, AProbeThatLeftMidWriteInTheTraceFailsTheWindowsInstallationWithTheSameText)
{
    const auto probe = replay("granite-leaves.jsonl");
    ASSERT_TRUE(probe);
    start();
    ASSERT_NE(page(), nullptr);
    EXPECT_EQ(installedText(), "<b>Version: </b><i>Not Installed</i>");
    click();
    // Comparing the whole list also fails on a second box for the same failure.
    EXPECT_EQ(boxes, QStringList{"Download failed : write operation failed"});
    EXPECT_FALSE(probe->present());
    // The probe is already absent here; the page goes with the next poll.
    poll();
    EXPECT_EQ(page(), nullptr);
    probe->finish();
    ASSERT_EQ(said.size(), 1u);
    // The failed installation must still use up the whole trace.
    EXPECT_NE(said[0].find("every one of its"), std::string::npos) << said[0];
}
