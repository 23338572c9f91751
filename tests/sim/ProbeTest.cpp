// A probe running its application: busy connects and the restart into the loader,
// in place behind the FTDI chip, by re-enumeration for the others; pipe ownership.
#include <gtest/gtest.h>

#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "platform/emulated/Clock.h"
#include "sim/PipeClient.h"
#include "support/SimBench.h"

namespace {

using simtest::Bytes;
using simtest::PipeClient;
using simtest::shortFrame;

// Drives a simulated probe through the Win32 pipe calls and checks reply bytes, error codes and
// modelled time. Each test builds its own SimBench, plugs a probe and opens its device path;
// frames leave through PIPE01 and replies come back through PIPE00. The restart tests use
// PipeClient's helpers and step the bench's clock themselves, since a probe leaves and returns
// only as that time passes. Tests of pending or cancelled requests call ReadFile, WriteFile and
// CancelIoEx directly on the client's public handles, because its helpers wait for completion
// before they return.
constexpr std::uint8_t connect = 1;
// The first reply byte is the command code inverted, so connect 1 gives 0xFE just as erase 5 gives
// 0xFA further down; the second byte carries the outcome.
const Bytes busy = {0xFE, 0xFF};
const Bytes ready = {0xFE, 0x01};

TEST(ProbeRestart, KernelDriverProbeReenumeratesAndOnlyAReopenedLinkReachesTheLoader)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD", .firmware = sim::Firmware::builtIn});
    ASSERT_EQ(probe.mode(), sim::BootLoader::Mode::application);
    {
        // Stays open across the whole restart on purpose: its handles belong to the instance that
        // leaves, and they are tried once while the probe is away and once after it is back.
        PipeClient old(probe.devicePath());
        EXPECT_EQ(old.command(shortFrame(connect), 2), busy);
        bench.advanceMs(probe.timing().leaveDelayMs);
        EXPECT_FALSE(probe.attached()) << "the probe left the bus to restart";
        EXPECT_FALSE(old.send(shortFrame(connect)));
        // Must directly follow the send: a write refused at once makes send return without another
        // Win32 call, so the last error is still the one WriteFile set.
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        {
            // The path can be opened only while the probe is attached, so between leaving and
            // re-enumerating even a fresh client gets no handles.
            PipeClient tooEarly(probe.devicePath());
            EXPECT_FALSE(tooEarly.opened());
        }
        bench.advanceMs(probe.timing().reenumerateMs);
        ASSERT_TRUE(probe.attached());
        // Being attached again is not enough for an old client; it has to close and open the same
        // path anew, as the reopened client does next.
        EXPECT_FALSE(old.send(shortFrame(connect))) << "handles to the old instance stay dead";
    }
    PipeClient reopened(probe.devicePath());
    ASSERT_TRUE(reopened.opened()) << "same path, new instance";
    EXPECT_EQ(reopened.command(shortFrame(connect), 2), ready);
    EXPECT_EQ(probe.mode(), sim::BootLoader::Mode::loader);
}

TEST(ProbeRestart, FtdiProbeRestartsInPlaceAfterAFewBusyReplies)
{
    for (const CatalogueVariant& variant : catalogueVariants()) {
        if (dataLinkTransport(variant.productId) != DataLinkTransport::ftdiChip)
            continue;
        const std::uint16_t productId = variant.productId;
        testsupport::SimBench bench;
        sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = productId, .serial = "FT1", .firmware = sim::Firmware::older});
        PipeClient pipes(probe.devicePath());
        // The restart is counted in replies here, with no step of the clock by the test: exactly
        // restartBusyReplies connects are answered busy and the next one ready. Replies are read
        // with receiveFtdi because the chip puts two status bytes before the data of every packet,
        // which a plain receive would hand back as payload.
        for (int i = 0; i < probe.timing().restartBusyReplies; ++i) {
            ASSERT_TRUE(pipes.send(shortFrame(connect)));
            EXPECT_EQ(pipes.receiveFtdi(2), busy) << "reply " << i;
        }
        ASSERT_TRUE(pipes.send(shortFrame(connect)));
        EXPECT_EQ(pipes.receiveFtdi(2), ready);
        EXPECT_TRUE(probe.attached());
        // Being attached would also hold for a probe that left and came back, so the generation
        // still at 1 is what proves the restart happened in place.
        EXPECT_EQ(probe.generation(), 1u) << "never left the bus";
    }
}

TEST(ProbeRestart, BusyForeverNeverRestarts)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "S", .firmware = sim::Firmware::builtIn});
    probe.faults().busyForever = true;
    PipeClient pipes(probe.devicePath());
    // Twelve connects, each followed by a second of bench time, so neither the number of requests
    // nor the time passed may start the restart.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pipes.command(shortFrame(connect), 2), busy);
        bench.advanceMs(1000);
    }
    EXPECT_TRUE(probe.attached());
}

TEST(ProbeRestart, PowerCycleRunsTheApplicationAgain)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 6, .serial = "S", .firmware = sim::Firmware::builtIn});
    {
        PipeClient pipes(probe.devicePath());
        // The reply is not looked at; the connect is there only to start the restart.
        pipes.command(shortFrame(connect), 2);
    }
    // Has to cover both the delay before leaving and the re-enumeration, or the probe would not
    // yet be in the loader when the next line asserts it.
    bench.advanceMs(1000);
    ASSERT_EQ(probe.mode(), sim::BootLoader::Mode::loader);
    bench.replug(probe);
    EXPECT_EQ(probe.mode(), sim::BootLoader::Mode::application);
    bench.unplug(probe);
    EXPECT_FALSE(probe.attached());
}

TEST(DriverPipes, OneClientPerPipeAndNoPipeForUnknownPaths)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "S"});
    const std::string pipe00 = probe.devicePath() + "\\PIPE00";
    const auto open = [](const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    };
    HANDLE first = open(pipe00);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Both opens allow shared reading and writing, yet the second is refused: a pipe takes one
    // client whatever the share mode says.
    EXPECT_EQ(open(pipe00), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    CloseHandle(first);
    HANDLE again = open(pipe00);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "free again once closed";
    CloseHandle(again);

    // Two different misses with the same error: a pipe number that an attached probe does not
    // have, and a well-formed path of a probe that was not plugged.
    for (const std::string& path : {probe.devicePath() + "\\PIPE02", std::string("\\\\?\\usb#vid_3a7c&pid_0010#none#{a5dcbf10-6530-11d2-901f-00c04fb951ed}\\PIPE00")}) {
        EXPECT_EQ(open(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    // Also shows that the refused opens left no handle behind.
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

TEST(DriverPipes, ReadsCompleteWithWhatIsAvailableLikeABulkPipe)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "S"});
    PipeClient pipes(probe.devicePath());
    std::uint8_t buffer[100];
    DWORD got = 0;
    // Nothing has been sent yet, so the read stays pending; FALSE with ERROR_IO_PENDING is the
    // expected start here, not a failure.
    ASSERT_FALSE(ReadFile(pipes.in, buffer, sizeof buffer, &got, &pipes.inOv));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    probe.sendToHost({1, 2, 3});
    // A zero time-out only looks at the event, so the three bytes must already have completed the
    // read although it asked for 100.
    EXPECT_EQ(WaitForSingleObject(pipes.inOv.hEvent, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(pipes.in, &pipes.inOv, &got, FALSE));
    EXPECT_EQ(got, 3u);
    probe.sendToHost({4, 5, 6, 7});
    // The four bytes arrived with no read waiting and were kept: this read takes 4 and 5, and the
    // rest stay queued for the next one.
    ASSERT_TRUE(ReadFile(pipes.in, buffer, 2, &got, &pipes.inOv)) << "available at once";
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(pipes.receive(2), (Bytes{6, 7}));
    // The last 2 is from receive, which without rawReads asks only for the bytes still missing.
    EXPECT_EQ(probe.readRequests(), (std::vector<std::size_t>{100, 2, 2}));
}

TEST(DriverPipes, CancelledRequestsComeBackAfterTheCancelLatencyUnlessTheyFinishFirst)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "S"});
    probe.timing().usbBytesPerSecond = 100'000; // 4 bytes take 40 us, within the 100 us latency
    PipeClient pipes(probe.devicePath());
    auto& clock = emu::Clock::instance();
    std::uint8_t buffer[8];
    DWORD got = 0;

    ASSERT_FALSE(ReadFile(pipes.in, buffer, sizeof buffer, &got, &pipes.inOv));
    // Taken before the cancel, so that the difference checked below spans the whole latency.
    const emu::Clock::Nanos cancelled = clock.now();
    ASSERT_TRUE(CancelIoEx(pipes.in, &pipes.inOv));
    // Arrives while the cancelled read is still outstanding. That read must not take the bytes, or
    // the receive below would find nothing.
    probe.sendToHost({1, 2});
    // Asked without waiting, the request is still in flight: a successful CancelIoEx only requests
    // the cancel. The same call with TRUE then waits, which moves the emulated clock on until the
    // request is given back as aborted.
    EXPECT_FALSE(GetOverlappedResult(pipes.in, &pipes.inOv, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(GetOverlappedResult(pipes.in, &pipes.inOv, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The clock counts nanoseconds and the latency is in microseconds: 100 us are 100,000 ns.
    EXPECT_EQ(clock.now() - cancelled, probe.timing().cancelLatencyUs * 1000);
    EXPECT_EQ(pipes.receive(2), (Bytes{1, 2})) << "a read given back took no reply bytes";

    // A named buffer, not a temporary, because an overlapped write needs its data to stay valid
    // until it completes.
    const Bytes data = {7, 7, 7, 7};
    ASSERT_FALSE(WriteFile(pipes.out, data.data(), 4, &got, &pipes.outOv));
    ASSERT_TRUE(CancelIoEx(pipes.out, &pipes.outOv));
    // The cancel would take effect after 100 us, but the write is done after 40 us, so it ends as
    // a normal success with all four bytes.
    ASSERT_TRUE(GetOverlappedResult(pipes.out, &pipes.outOv, &got, TRUE)) << "its bytes left first";
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(probe.bytesFromHost(), 4u);
}

} // namespace

namespace {

TEST(ProbeTiming, RepliesAppearAfterTheModelledTime)
{
    struct Case {
        const char* what;
        sim::Timing timing;
        std::int64_t eraseMs; // connect done; erase of two 4 KiB sectors, frame out to reply in
    };
    // The expected times follow from the timing fields: at 100,000 us a sector, two sectors give
    // 200 ms, and with all three fields at 0 the reply comes without any time passing.
    const Case cases[] = {
        {"defaults: latency, two sectors, reply bytes", sim::Timing{}, 1 + 50},
        {"instant", sim::Timing{.usbBytesPerSecond = 0, .commandLatencyUs = 0, .eraseSectorUs = 0}, 0},
        {"slow erase", sim::Timing{.usbBytesPerSecond = 0, .commandLatencyUs = 0, .eraseSectorUs = 100'000}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SimBench bench;
        sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "T", .timing = c.timing});
        PipeClient pipes(probe.devicePath());
        // Ready at the first connect, since no firmware is stated for this probe and it starts in
        // the loader.
        ASSERT_EQ(pipes.command(shortFrame(connect), 2), ready);
        ASSERT_TRUE(pipes.send(simtest::rangeFrame(5, probe.variant().loadAddress, 8192)));
        // Read once send has returned, so any time send spent waiting is not counted.
        const std::int64_t sent = bench.nowMs();
        EXPECT_EQ(pipes.receive(2), (Bytes{0xFA, 0x01}));
        EXPECT_EQ(bench.nowMs() - sent, c.eraseMs);
    }
}

TEST(ProbeRestart, PendingRequestsFailWhenTheProbeLeaves)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "U"});
    PipeClient pipes(probe.devicePath());
    std::uint8_t buffer[2];
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(pipes.in, buffer, sizeof buffer, &got, &pipes.inOv));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    bench.unplug(probe);
    // Waits with TRUE: the unplug has to complete the pending read with an error, or this call
    // would have nothing to return for.
    EXPECT_FALSE(GetOverlappedResult(pipes.in, &pipes.inOv, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ReadFile(pipes.in, buffer, sizeof buffer, &got, &pipes.inOv)) << "and new ones fail at once";
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

} // namespace
