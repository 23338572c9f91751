// A replayed probe on the simulated bus, as the device layer reaches it: listed under
// its recorded identity, its driver pipes served to one client each, and across its
// restart the pipes of the old appearance reach nothing while the new one opens afresh.
#include <gtest/gtest.h>

#include <memory>

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "sim/PipeClient.h"
#include "sim/replay/ReplayedProbe.h"
#include "sim/replay/TraceWriter.h"
#include "support/SimBench.h"

namespace {

using namespace replaytest;

TEST(ReplayOnTheBus, ItsPipesServeOneClientEachAndARestartLeavesTheOldOnesDead)
{
    testsupport::SimBench bench;
    const TraceWriter trace = TraceWriter()
                                  .arrive("3-2")
                                  .out(connect)
                                  .in(busy)
                                  .out(connect, "not submitted: LIBUSB_ERROR_NO_DEVICE")
                                  .left(1000)
                                  .arrive("3-3")
                                  .out(connect)
                                  .in(ready);
    std::vector<std::string> said;
    auto probe = std::make_shared<sim::replay::ReplayedProbe>(trace.probe(), "t.jsonl", emu::Clock::instance(),
                                                              [&said](const std::string& line) { said.push_back(line); });
    bench.bus().addReplay(probe);

    const auto listed = [] { return filterUsbDevices(enumerateUsbDevices(0), buildconstants::quorvaneVendorId, -1); };
    ASSERT_EQ(listed().size(), 1u);
    const UsbDeviceInfo device = listed().front();
    EXPECT_EQ(device.productId, 16);
    EXPECT_EQ(device.serialNumber(), "0412ABCD");

    simtest::PipeClient old(device.devicePath());
    ASSERT_TRUE(old.opened());
    {
        simtest::PipeClient second(device.devicePath());
        EXPECT_FALSE(second.opened()) << "the maker's driver serves one client per pipe";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    }
    EXPECT_EQ(old.command(connect, 2), busy);
    EXPECT_FALSE(old.send(connect)) << "the recorded probe was gone";
    EXPECT_TRUE(listed().empty());
    bench.advanceMs(600);
    ASSERT_EQ(listed().size(), 1u) << "back, as the recorded probe came back";

    // The old appearance's pipes are still open here: the new one opens all the same.
    simtest::PipeClient fresh(listed().front().devicePath());
    ASSERT_TRUE(fresh.opened());
    EXPECT_EQ(fresh.command(connect, 2), ready);
    EXPECT_FALSE(old.send(connect));
    EXPECT_FALSE(probe->divergence()) << *probe->divergence();
    probe->finish();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "replay of t.jsonl, probe 0412ABCD: every one of its 5 transfers was matched");
    bench.bus().removeReplay(*probe);
}

} // namespace
