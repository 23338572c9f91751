// The window and the probe lock: a probe that another program installs is left alone
// with a status that says so, and the page follows once it is free; a probe whose page
// the window shows is the window's, and another installer is told so.
#include <gtest/gtest.h>

#include <string>

#include "UpdaterFixture.h"
#include "page/InstallationSequence.h"
#include "platform/ProbeLock.h"
#include "support/ThrownText.h"

namespace {

using probelock::ProbeLock;
using testsupport::thrownText;

class UpdaterProbeLock : public testsupport::UpdaterFixture {};

constexpr const char* busyText = "The attached Quorvane is being updated by another program.";

TEST_F(UpdaterProbeLock, AProbeAnotherProgramInstallsIsLeftAloneUntilItIsFree)
{
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412ABCD", .firmware = sim::Firmware::older});
    // Another installer has it (here this process, through a lock of its own).
    ProbeLock other = ProbeLock::tryTake("0412ABCD");
    ASSERT_TRUE(other.held()) << other.problem();
    start();
    for (int tick = 0; tick < 3; ++tick) {
        poll();
        EXPECT_EQ(status(), busyText);
        EXPECT_EQ(page(), nullptr);
    }
    EXPECT_TRUE(probe.commandLog().empty()) << "never opened";
    EXPECT_EQ(emu::openHandleCount(), 0u);

    other.release();
    poll();
    ASSERT_NE(page(), nullptr) << "the next poll after the installation builds the page";
    EXPECT_EQ(status(), "Device ready.");
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> 0412ABCD");
}

TEST_F(UpdaterProbeLock, TheProbeWhosePageIsShownIsTheWindowsUntilThePageGoes)
{
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412ABCD", .firmware = sim::Firmware::older});
    start();
    ASSERT_NE(page(), nullptr);
    const auto holder = ProbeLock::holder("0412ABCD");
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->processId, probelock::thisProgram().processId);
    const UsbDeviceInfo device = testsupport::SimBench::deviceInfo(probe);
    EXPECT_EQ(thrownText([&] { InstallationSequence::claimProbe(device); }),
              "probe 0412ABCD is in use by " + probelock::thisProgram().describe());

    // The window's own installation restarts the probe and reopens it under its lock.
    click();
    EXPECT_EQ(boxes, QStringList());
    EXPECT_TRUE(ProbeLock::holder("0412ABCD").has_value());

    bench.unplug(probe);
    poll();
    EXPECT_EQ(page(), nullptr);
    EXPECT_EQ(ProbeLock::holder("0412ABCD"), std::nullopt) << "let go with the page";
}

} // namespace
