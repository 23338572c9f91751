// The FTDI-chip link against a simulated FTDI probe: set-up requests and their
// failures, vendor-request retries, de-framed reads and time-outs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/LinkTestHelpers.h"
#include "link/UsbdFtd2xxDataLink.h"
#include "support/SimBench.h"

namespace {

using linktest::Bytes;
using linktest::thrownText;

class UsbdFtd2xxDataLinkTest : public testing::Test {
protected:
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 3, .serial = "03001234"});
    UsbDeviceInfo info = bench.deviceInfo(probe);
};

TEST_F(UsbdFtd2xxDataLinkTest, OpeningSwitchesResetOnPipeOffSetsLatencyAndPurgesReceiveFirst)
{
    UsbdFtd2xxDataLink link(info, -1);

    const auto& log = probe.controlLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].code, driverControlResetOnPipe);
    EXPECT_EQ(log[0].value, 0u);
    const std::uint32_t expected[3][2] = {{9, 1}, {0, 1}, {0, 2}}; // latency 1, purge RX, purge TX
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i + 1].code, driverControlVendorRequest);
        EXPECT_EQ(log[i + 1].request, expected[i][0]);
        EXPECT_EQ(log[i + 1].value, expected[i][1]);
        EXPECT_EQ(log[i + 1].index, 1u);
    }
    EXPECT_EQ(probe.ftdi()->latencyMs(), 1);
}

TEST_F(UsbdFtd2xxDataLinkTest, SetUpFailuresThrowTheirTextAndLeaveNothingOpen)
{
    struct Case {
        const char* name;
        sim::FaultValue resetPipeFailures;
        sim::FaultValue failRequest, failValue; // a vendor request that always fails
        const char* message;
    };
    const Case cases[] = {
        {"reset-on-pipe", -1, {}, {}, "Cannot set reset on pipe"},
        {"latency timer", {}, 9, {}, "Cannot set latency timer"},
        {"receive purge", {}, 0, 1, "cannot purge RX"},
        {"transmit purge", {}, 0, 2, "cannot purge TX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults& f = probe.faults();
        f.resetPipeFailures = c.resetPipeFailures;
        f.vendorRequestFailures = c.failRequest ? sim::FaultValue(-1) : std::nullopt;
        f.vendorRequestFailRequest = c.failRequest;
        f.vendorRequestFailValue = c.failValue;

        EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink link(info, -1); }), c.message);
        EXPECT_EQ(emu::openHandleCount(), 0u);
    }
    probe.faults() = sim::Faults{};
    EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink link(info, -1); }), "<no exception>");
}

TEST_F(UsbdFtd2xxDataLinkTest, OpenFailuresMatchTheKernelDriverLink)
{
    auto first = std::make_unique<UsbdFtd2xxDataLink>(info, -1);
    EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink second(info, -1); }), "device already in use");
    first.reset();
    EXPECT_EQ(emu::openHandleCount(), 0u);

    UsbDeviceInfo nowhere = info;
    nowhere.path += "-gone";
    EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink link(nowhere, -1); }), "cannot open device driver");
    bench.failEventCreation(1, 1);
    EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink link(info, -1); }), "cannot create out overlapped event");
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

TEST_F(UsbdFtd2xxDataLinkTest, VendorRequestThatNeverSucceedsTriesTenTimesWithTenPauses)
{
    UsbdFtd2xxDataLink link(info, -1);
    const std::size_t before = probe.controlLog().size();
    probe.faults().vendorRequestFailures = -1;
    const std::int64_t started = bench.nowMs();

    EXPECT_FALSE(link.vendorRequest(0, 1, 1));

    EXPECT_EQ(probe.controlLog().size() - before, 10u);
    EXPECT_EQ(bench.nowMs() - started, 100);

    probe.faults().vendorRequestFailures = 3; // recovers on the fourth attempt
    EXPECT_TRUE(link.vendorRequest(0, 1, 1));
}

TEST_F(UsbdFtd2xxDataLinkTest, ReadDeliversDeframedPayloadAndEndsShortOnIdleChip)
{
    UsbdFtd2xxDataLink link(info, -1);
    link.setTimeout(200);
    const Bytes sent = linktest::countingBytes(300);
    probe.sendToHost(sent);
    Bytes got(300);

    ASSERT_EQ(link.read(got.data(), 300), 300);
    EXPECT_EQ(got, sent);

    // Only status packets from now on: the read returns what it had once the time-out passed.
    probe.sendToHost(Bytes(5, 0xA5));
    const std::int64_t started = bench.nowMs();
    EXPECT_EQ(link.read(got.data(), 10), 5);
    EXPECT_GT(bench.nowMs() - started, 200);
    for (const std::size_t request : probe.readRequests())
        EXPECT_EQ(request, static_cast<std::size_t>(Ftd2xxDataLink::rawReadBytes));
}

TEST_F(UsbdFtd2xxDataLinkTest, RawReadThatOutlivesItsTimeOutIsTakenBackBeforeReadReturns)
{
    UsbdFtd2xxDataLink link(info, -1);
    link.setTimeout(0); // shorter than the chip's latency: every raw read times out
    Bytes got(4);
    EXPECT_EQ(link.read(got.data(), 4), -1);
    bench.advanceMs(100); // an uncancelled raw read would complete into read's scratch buffer now

    link.setTimeout(100);
    probe.sendToHost(Bytes{1, 2, 3, 4});
    ASSERT_EQ(link.read(got.data(), 4), 4);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
}

TEST_F(UsbdFtd2xxDataLinkTest, WritesGoOutUnframedInChunksAndZeroBytesTouchNothing)
{
    UsbdFtd2xxDataLink link(info, -1);
    EXPECT_EQ(link.write(nullptr, 0), 0);
    EXPECT_TRUE(probe.writeRequests().empty());

    const Bytes data(100000, 0x00);
    EXPECT_EQ(link.write(data.data(), 100000), 100000);
    EXPECT_EQ(probe.writeRequests(), (std::vector<std::size_t>{65536, 34464}));
    EXPECT_EQ(probe.bytesFromHost(), 100000u);
}

TEST_F(UsbdFtd2xxDataLinkTest, WriteThatCannotFinishInTimeReportsMinusOne)
{
    probe.timing().usbBytesPerSecond = 1000;
    UsbdFtd2xxDataLink link(info, -1);
    link.setTimeout(50);
    const Bytes data(100, 0x00);
    EXPECT_EQ(link.write(data.data(), 100), -1);
}

} // namespace
