// The kernel-driver link against a simulated probe: opening and its failures,
// chunked transfers, time-outs, and requests that outlive their time-out.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/PipeHandles.h"
#include "link/UsbQuorvaneWinDataLink.h"
#include "link/UsbdFtd2xxDataLink.h"
#include "support/SimBench.h"
#include "link/LinkTestHelpers.h"

namespace {

using linktest::Bytes;
using linktest::thrownText;

class UsbQuorvaneWinDataLinkTest : public testing::Test {
protected:
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD"});
    UsbDeviceInfo info = bench.deviceInfo(probe);
};

TEST_F(UsbQuorvaneWinDataLinkTest, ConstructorFailuresLeaveNothingOpen)
{
    UsbDeviceInfo nowhere = info;
    nowhere.path = R"(\\?\usb#vid_3a7c&pid_0010#nothing#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
    UsbDeviceInfo overLong = info;
    overLong.path = info.path + std::string(300, 'x');

    struct Case {
        const char* name;
        const UsbDeviceInfo* device;
        int eventsBeforeFailure; // -1: event creation works
        const char* message;
    };
    const Case cases[] = {
        {"path naming no device", &nowhere, -1, "cannot open device driver"},
        {"over-long pipe name", &overLong, -1, "cannot open device driver"},
        {"read event", &info, 0, "cannot create in overlapped event"},
        {"write event", &info, 1, "cannot create out overlapped event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.eventsBeforeFailure >= 0)
            bench.failEventCreation(c.eventsBeforeFailure, 1);
        EXPECT_EQ(thrownText([&] { UsbQuorvaneWinDataLink link(*c.device); }), c.message);
        EXPECT_EQ(emu::openHandleCount(), 0u);
        bench.failEventCreation(0, 0);
    }
    // The probe's pipes were given back each time: a link still opens.
    EXPECT_EQ(thrownText([&] { UsbQuorvaneWinDataLink link(info); }), "<no exception>");
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

TEST_F(UsbQuorvaneWinDataLinkTest, SecondClientIsToldTheDeviceIsInUse)
{
    auto first = std::make_unique<UsbQuorvaneWinDataLink>(info);
    const std::size_t heldByFirst = emu::openHandleCount();

    EXPECT_EQ(thrownText([&] { UsbQuorvaneWinDataLink second(info); }), "device already in use");
    EXPECT_EQ(emu::openHandleCount(), heldByFirst);

    first.reset();
    EXPECT_EQ(emu::openHandleCount(), 0u);
    EXPECT_EQ(thrownText([&] { UsbQuorvaneWinDataLink again(info); }), "<no exception>");
}

TEST_F(UsbQuorvaneWinDataLinkTest, OverLongPipeNameIsRefusedBeforeTheSystemIsAsked)
{
    // Exactly 255 characters still reach the system (which knows no such device).
    const std::string fits(pipeNameMaxLength - 1 - std::string(pipeNameIn).size(), 'p');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openPipe(fits.c_str(), pipeNameIn), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    const std::string tooLong = fits + "p";
    EXPECT_EQ(openPipe(tooLong.c_str(), pipeNameIn), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(UsbQuorvaneWinDataLinkTest, ZeroLengthTransfersTouchNothing)
{
    UsbQuorvaneWinDataLink link(info);
    EXPECT_EQ(link.read(nullptr, 0), 0);
    EXPECT_EQ(link.write(nullptr, 0), 0);
    EXPECT_TRUE(probe.readRequests().empty());
    EXPECT_TRUE(probe.writeRequests().empty());
}

TEST_F(UsbQuorvaneWinDataLinkTest, LongTransfersGoOutInRequestsOfAtMost65536Bytes)
{
    UsbQuorvaneWinDataLink link(info);
    const Bytes sent = linktest::countingBytes(100000);
    probe.sendToHost(sent);
    Bytes got(100000);

    ASSERT_EQ(link.read(got.data(), 100000), 100000);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(probe.readRequests(), (std::vector<std::size_t>{65536, 34464}));

    const Bytes zeros(100000, 0);
    ASSERT_EQ(link.write(zeros.data(), 100000), 100000);
    EXPECT_EQ(probe.writeRequests(), (std::vector<std::size_t>{65536, 34464}));
}

TEST_F(UsbQuorvaneWinDataLinkTest, ReadWaitsForEveryByteAcrossShortCompletions)
{
    UsbQuorvaneWinDataLink link(info);
    const Bytes reply = linktest::countingBytes(77);
    probe.sendToHost(Bytes(reply.begin(), reply.begin() + 10));
    emu::Clock::instance().scheduleAfter(300 * emu::Clock::nanosPerMilli,
                                         [&] { probe.sendToHost(Bytes(reply.begin() + 10, reply.end())); });
    Bytes got(77);

    ASSERT_EQ(link.read(got.data(), 77), 77);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(probe.readRequests(), (std::vector<std::size_t>{77, 67}));
}

TEST_F(UsbQuorvaneWinDataLinkTest, SilentProbeTimesOutAfterExactlyTheTimeOut)
{
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(5000);
    Bytes buffer(2);

    std::int64_t started = bench.nowMs();
    EXPECT_EQ(thrownText([&] { link.read(buffer.data(), 2); }), "read operation timed out");
    EXPECT_EQ(bench.nowMs() - started, 5000);

    started = bench.nowMs();
    EXPECT_EQ(link.readRaw(buffer.data(), 2), -1);
    EXPECT_EQ(bench.nowMs() - started, 5000);
}

TEST_F(UsbQuorvaneWinDataLinkTest, WriteThatCannotFinishInTimeTimesOut)
{
    probe.timing().usbBytesPerSecond = 1000; // 100 bytes take 100 ms
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(50);
    const Bytes data(100, 0x55);

    EXPECT_EQ(thrownText([&] { link.write(data.data(), 100); }), "write operation timed out");
    EXPECT_EQ(link.writeRaw(data.data(), 100), -1);
    // Cancelled requests never reached the probe, however long one waits.
    bench.advanceMs(1000);
    EXPECT_EQ(probe.bytesFromHost(), 0u);
}

TEST_F(UsbQuorvaneWinDataLinkTest, TimedOutReadNeitherWritesIntoReleasedMemoryNorLosesTheLateReply)
{
    // The reply is on its way when the read gives up; it arrives long after the
    // caller's buffer is gone. (The sanitizer build shows any write into it.)
    probe.timing().commandLatencyUs = 200'000;
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(20);
    const Bytes frame = linktest::getInfoFrame();
    ASSERT_EQ(link.write(frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));

    auto early = std::make_unique<std::uint8_t[]>(loaderInfoReplySize);
    EXPECT_EQ(thrownText([&] { link.read(early.get(), loaderInfoReplySize); }), "read operation timed out");
    early.reset();
    auto raw = std::make_unique<std::uint8_t[]>(loaderInfoReplySize);
    EXPECT_EQ(link.readRaw(raw.get(), loaderInfoReplySize), -1);
    raw.reset();
    bench.advanceMs(1000);

    // The next read on the same request block gets the whole reply.
    link.setTimeout(1000);
    Bytes reply(loaderInfoReplySize);
    ASSERT_EQ(link.read(reply.data(), loaderInfoReplySize), loaderInfoReplySize);
    EXPECT_EQ(reply[0], loaderReplyTag(LoaderCommand::getInfo));
}

TEST_F(UsbQuorvaneWinDataLinkTest, UnpluggedProbeFailsTransfersWithoutHanging)
{
    UsbQuorvaneWinDataLink link(info);
    bench.unplug(probe);
    Bytes buffer(8);

    EXPECT_EQ(thrownText([&] { link.write(buffer.data(), 8); }), "write operation failed");
    EXPECT_NE(thrownText([&] { link.read(buffer.data(), 8); }), "<no exception>");
    EXPECT_EQ(link.readRaw(buffer.data(), 8), -1);
    EXPECT_EQ(link.writeRaw(buffer.data(), 8), -1);
}

// The maker's driver scripted per test: opening a pipe named in `refused` fails with
// that error, for which the system may know a remedy; every transfer goes to
// onSubmit, or without one waits in `held` until the test finishes it; driver
// controls succeed.
class ScriptedPipes : public emu::DeviceProvider {
public:
    std::map<std::string, DWORD> refused; // pipe name -> error of its open
    std::map<DWORD, std::string> remedies; // error -> what the user can do about it
    std::function<void(const std::shared_ptr<emu::Transfer>&)> onSubmit;
    std::vector<std::shared_ptr<emu::Transfer>> held;

    std::string advice(DWORD error) override
    {
        const auto found = remedies.find(error);
        return found == remedies.end() ? std::string() : found->second;
    }

    std::vector<emu::InterfaceRecord> interfaces(const GUID&) override { return {}; }
    std::unique_ptr<emu::DeviceFile> open(const std::string& path, DWORD, DWORD, DWORD& error) override
    {
        const auto found = refused.find(path.substr(path.rfind('\\') + 1));
        if (found != refused.end()) {
            error = found->second;
            return nullptr;
        }
        return std::make_unique<File>(*this);
    }

private:
    class File : public emu::DeviceFile {
    public:
        explicit File(ScriptedPipes& pipes) : pipes_(pipes) {}
        void submit(std::shared_ptr<emu::Transfer> transfer) override
        {
            if (pipes_.onSubmit)
                pipes_.onSubmit(transfer);
            else
                pipes_.held.push_back(std::move(transfer));
        }
        void control(std::shared_ptr<emu::Transfer> transfer) override { transfer->completeControl(ERROR_SUCCESS); }

    private:
        ScriptedPipes& pipes_;
    };
};

class ScriptedPipesTest : public testing::Test {
protected:
    ScriptedPipesTest() : previous(emu::setDeviceProvider(&pipes)) { info.path = R"(\\?\scripted)"; }
    ~ScriptedPipesTest() override { emu::setDeviceProvider(previous); }

    testsupport::SimBench bench; // the virtual clock and a clean handle table
    ScriptedPipes pipes;
    emu::DeviceProvider* previous;
    UsbDeviceInfo info;
};

TEST_F(ScriptedPipesTest, TheFailedOpenChoosesTheTextAndNothingStaysOpen)
{
    struct Case {
        const char* name;
        std::map<std::string, DWORD> refused;
        const char* message;
    };
    const Case cases[] = {
        {"PIPE00 busy", {{"PIPE00", ERROR_BUSY}}, "device already in use"},
        {"only PIPE01 busy", {{"PIPE01", ERROR_BUSY}}, "device already in use"},
        {"PIPE01 refused otherwise", {{"PIPE01", ERROR_ACCESS_DENIED}}, "cannot open device driver"},
        {"PIPE00 refused before a busy PIPE01", {{"PIPE00", ERROR_FILE_NOT_FOUND}, {"PIPE01", ERROR_BUSY}},
         "cannot open device driver"},
    };
    const std::function<void()> opens[] = {
        [&] { UsbQuorvaneWinDataLink link(info); },
        [&] { UsbdFtd2xxDataLink link(info, -1); },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipes.refused = c.refused;
        for (const auto& open : opens) {
            EXPECT_EQ(thrownText(open), c.message);
            EXPECT_EQ(emu::openHandleCount(), 0u) << "PIPE00 is closed again";
        }
    }
}

TEST_F(ScriptedPipesTest, EachReadFailureHasItsOwnText)
{
    const auto failNow = [](const std::shared_ptr<emu::Transfer>& t) { t->fail(ERROR_GEN_FAILURE); };
    const auto failLater = [](const std::shared_ptr<emu::Transfer>& t) {
        emu::Clock::instance().scheduleAfter(emu::Clock::nanosPerMilli, [t] { t->fail(ERROR_GEN_FAILURE); });
    };
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<emu::Transfer>&)> device;
        const char* message;
    };
    const Case cases[] = {
        {"request refused outright", failNow, "read operation failed (I/O pending)"},
        {"request finished with an error", failLater, "read operation failed (GetOverlappedResult)"},
        {"request never finished", nullptr, "read operation timed out"},
    };
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(100);
    Bytes buffer(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipes.onSubmit = c.device;
        EXPECT_EQ(thrownText([&] { link.read(buffer.data(), 8); }), c.message);
    }
}

TEST_F(ScriptedPipesTest, RequestThatFinishesJustAsItIsCancelledKeepsItsBytes)
{
    // The device completes the request after the link's wait gave up and before its
    // cancel takes hold: the bytes did move, so the link must count them.
    const Bytes reply{0xF7, 0x01, 0x02, 0x03};
    const auto finishOnCancel = [&] {
        emu::beforeNextCancel([&] {
            ASSERT_FALSE(pipes.held.empty());
            const std::shared_ptr<emu::Transfer> transfer = pipes.held.back();
            if (transfer->isRead())
                transfer->completeRead(reply.data(), reply.size());
            else
                transfer->completeWrite(transfer->length());
        });
    };
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(100);
    UsbdFtd2xxDataLink ftdi(info, -1);
    ftdi.setTimeout(100);

    struct Case {
        const char* name;
        std::function<int(Bytes&)> call;
        int expected;
        Bytes received; // what lands in the caller's buffer
    };
    const Case cases[] = {
        {"readRaw", [&](Bytes& b) { return link.readRaw(b.data(), 4); }, 4, reply},
        {"read", [&](Bytes& b) { return link.read(b.data(), 4); }, 4, reply},
        {"writeRaw", [&](Bytes&) { return link.writeRaw(reply.data(), 4); }, 4, {}},
        {"write", [&](Bytes&) { return link.write(reply.data(), 4); }, 4, {}},
        // The FTDI link's raw read of one packet: two status bytes, then payload.
        {"FTDI read", [&](Bytes& b) { return ftdi.read(b.data(), 2); }, 2, {0x02, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer(c.received.size());
        finishOnCancel();
        EXPECT_EQ(c.call(buffer), c.expected);
        EXPECT_EQ(buffer, c.received);
    }
}

TEST_F(ScriptedPipesTest, TransfersThatKeepMovingNothingEndAsTimedOutInsteadOfLooping)
{
    // Every request finishes a millisecond later having moved nothing.
    pipes.onSubmit = [](const std::shared_ptr<emu::Transfer>& transfer) {
        emu::Clock::instance().scheduleAfter(emu::Clock::nanosPerMilli, [transfer] {
            if (!transfer->active())
                return;
            if (transfer->isRead())
                transfer->completeRead(nullptr, 0);
            else
                transfer->completeWrite(0);
        });
    };
    UsbQuorvaneWinDataLink link(info);
    link.setTimeout(100);
    Bytes buffer(8);

    std::int64_t started = bench.nowMs();
    EXPECT_EQ(thrownText([&] { link.read(buffer.data(), 8); }), "read operation timed out");
    EXPECT_GT(bench.nowMs() - started, 100);
    EXPECT_LE(bench.nowMs() - started, 102);
    started = bench.nowMs();
    EXPECT_EQ(thrownText([&] { link.write(buffer.data(), 8); }), "write operation timed out");
    EXPECT_LE(bench.nowMs() - started, 102);
}

TEST_F(ScriptedPipesTest, TheSystemsRemedyFollowsTheTextOfAFailedOpen)
{
    pipes.remedies[ERROR_ACCESS_DENIED] = "ask for permission";
    struct Case {
        DWORD refusal;
        const char* message;
    };
    for (const Case& c : {Case{ERROR_ACCESS_DENIED, "cannot open device driver: ask for permission"},
                          Case{ERROR_FILE_NOT_FOUND, "cannot open device driver"},
                          Case{ERROR_BUSY, "device already in use"}}) {
        pipes.refused = {{"PIPE00", c.refusal}};
        EXPECT_EQ(thrownText([&] { UsbQuorvaneWinDataLink link(info); }), c.message);
        EXPECT_EQ(thrownText([&] { UsbdFtd2xxDataLink link(info, -1); }), c.message);
    }
    EXPECT_EQ(emu::openHandleCount(), 0u);
}

} // namespace
