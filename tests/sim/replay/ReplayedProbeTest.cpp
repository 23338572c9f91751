// A replayed probe on the virtual clock: it answers in the trace's order and at its pace,
// lets reads that found nothing come more or fewer times, leaves and comes back where the
// recorded probe did, and stops at the first request the trace does not hold, saying where.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "sim/replay/ReplayedProbe.h"
#include "sim/replay/TraceWriter.h"
#include "trace/UsbTraceFormat.h"

namespace {

using namespace replaytest;
using sim::replay::RecordedProbe;
using sim::replay::ReplayedProbe;
using usbhost::UsbOutcome;
using usbhost::UsbRequest;

constexpr emu::Clock::Nanos ms = emu::Clock::nanosPerMilli;

// The replayed probe on the virtual clock, and what the program got back.
class Replay : public ::testing::Test {
protected:
    // Time moves only when a test calls advanceMs, so the millisecond limits below are exact and
    // do not depend on the machine.
    Replay() { clock.useVirtualTime(); }

    // Replaces any earlier probe but keeps the reports, so a test that starts twice clears them
    // itself when it needs to.
    void start(const TraceWriter& trace)
    {
        probe = std::make_unique<ReplayedProbe>(trace.probe(), "t.jsonl", clock,
                                                [this](const std::string& line) { reports.push_back(line); });
    }

    // A transfer of the probe's present appearance; its outcome lands in the slot.
    int submit(UsbRequest request, std::optional<UsbOutcome>& slot, const void* tag = nullptr)
    {
        // The slot's address doubles as the tag, which is why tests can cancel with
        // `probe->cancel(&slot)`. The callback keeps a reference to the slot, so the slot must
        // stay where it is until its outcome has come.
        return probe->submit(probe->generation(), std::move(request), tag ? tag : &slot,
                             [&slot](const UsbOutcome& outcome) { slot = outcome; });
    }
    static UsbRequest out(const Bytes& bytes) { return UsbRequest::bulkOut(0x02, bytes); }
    static UsbRequest in(std::size_t length = 64) { return UsbRequest::bulkIn(0x81, length); }
    void advanceMs(std::int64_t count) { clock.sleepFor(count * ms); }

    // Declared before the probe, so it is destroyed after the probe that was built with it.
    emu::Clock clock;
    std::unique_ptr<ReplayedProbe> probe;
    std::vector<std::string> reports;
};

TEST_F(Replay, AnswersInTheTracesOrderAtItsPaceWithItsBytes)
{
    // By TraceWriter's defaults the write takes 2 ms and the read 5 ms, so with both submitted at
    // 0 the write ends at 2 ms and the reply is due at 7 ms. The steps below stop at 1, 2, 6 and 7
    // ms.
    start(TraceWriter().arrive("3-2").out(getInfo).in({0xF7, 0x01, 0x00}));
    std::optional<UsbOutcome> sent, reply;
    // A read before the command it answers waits for it, as on a probe with nothing to say.
    ASSERT_EQ(submit(in(), reply), LIBUSB_SUCCESS);
    ASSERT_EQ(submit(out(getInfo), sent), LIBUSB_SUCCESS);
    EXPECT_FALSE(sent) << "answered later, never inside the submission";
    advanceMs(1);
    EXPECT_FALSE(sent) << "the write took 2 ms in the trace";
    advanceMs(1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(sent->actual, 5);
    advanceMs(4);
    EXPECT_FALSE(reply) << "the reply came 5 ms after the write";
    advanceMs(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->moved, (Bytes{0xF7, 0x01, 0x00}));
    probe->finish();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "replay of t.jsonl, probe 0412ABCD: every one of its 2 transfers was matched");
}

TEST_F(Replay, AnAnswerComesAsLongAfterALateRequestAsTheRecordedOneTook)
{
    // The reply's 5 ms count from the later of the write's end and the read's submission. The read
    // comes at 100 ms, so the reply is due at 105 ms, not at the 7 ms of the trace.
    start(TraceWriter().arrive("3-2").out(getInfo).in({0xF7}, 64, "completed", 5));
    std::optional<UsbOutcome> sent, reply;
    submit(out(getInfo), sent);
    advanceMs(100); // this program takes its time before it reads
    submit(in(), reply);
    advanceMs(4);
    EXPECT_FALSE(reply) << "not at once: the probe took 5 ms to answer";
    advanceMs(1);
    EXPECT_TRUE(reply);
}

TEST_F(Replay, TheFirstRequestTheTraceDoesNotHoldStopsTheProbeAndSaysWhere)
{
    // Byte 3 of the recorded command is 0x4C, so this copy first differs there, and the message
    // below names that byte and both values.
    Bytes other = getInfo;
    other[3] = 0x00;
    // Each case ends in one request that does not fit, and the ones before it match the trace. A
    // wrong read counts as much as a wrong write: asking for 128 bytes where the trace asked for
    // 64 is a divergence.
    const struct {
        const char* name;
        std::vector<UsbRequest> requests; // the last one diverges
        std::string says;
    } cases[] = {
        {"other bytes", {out(other)},
         "trace line 3 has a bulk OUT of 5 bytes on endpoint 0x02 (get info); the program sent other bytes from "
         "byte 3 on (0x00 where the trace has 0x4c)"},
        {"another kind", {UsbRequest::controlTransfer(0x41, 0x03, 0, 0, 0, 5000)},
         "trace line 3 has a bulk OUT of 5 bytes on endpoint 0x02 (get info); the program sent a control request "
         "0x41/0x03"},
        {"a reply not read", {out(getInfo), out(connect)},
         "trace line 4 has a bulk IN of 64 bytes on endpoint 0x81; the program sent a bulk OUT of 5 bytes on "
         "endpoint 0x02 (connect)"},
        {"another read", {out(getInfo), in(128)},
         "trace line 4 has a bulk IN of 64 bytes on endpoint 0x81; the program sent a bulk IN of 128 bytes on "
         "endpoint 0x81"},
        {"beyond the trace", {out(getInfo), in(), out(connect)},
         "the trace holds nothing more for this appearance of the probe after line 4; the program sent a bulk OUT "
         "of 5 bytes on endpoint 0x02 (connect)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        start(TraceWriter().arrive("3-2").out(getInfo).in(ready));
        // Sized before the first submission, because the callbacks hold references to the elements
        // and a vector that grew would move them.
        std::vector<std::optional<UsbOutcome>> slots(c.requests.size());
        int last = LIBUSB_SUCCESS;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            last = submit(c.requests[i], slots[i]);
            // Ten milliseconds cover the 2 ms write or the 5 ms reply, so each matching request
            // has ended before the next one goes out.
            advanceMs(10);
        }
        // (A program that went beyond the trace was told first that it had reached its end.)
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "replay of t.jsonl, probe 0412ABCD: " + c.says);
        // Counted rather than taken as one, since going beyond the trace may report twice. What
        // matters is that finish() adds nothing after a divergence.
        const std::size_t said = reports.size();
        EXPECT_EQ(probe->divergence(), c.says);
        EXPECT_FALSE(probe->present()) << "it left the bus, as an unplug would";
        // Refused at once, or (a read) ended as a departure ends it.
        EXPECT_TRUE(last == LIBUSB_ERROR_NO_DEVICE ||
                    (slots.back() && slots.back()->status == LIBUSB_TRANSFER_NO_DEVICE));
        std::optional<UsbOutcome> after;
        EXPECT_EQ(submit(out(getInfo), after), LIBUSB_ERROR_NO_DEVICE) << "for good";
        probe->finish();
        EXPECT_EQ(reports.size(), said) << "said once";
    }
}

TEST_F(Replay, AProbeStoppedByADivergenceNeverComesBackWhereTheTraceHadItReturn)
{
    start(TraceWriter()
              .arrive("3-2")
              .out(connect)
              .in(busy)
              .out(connect, "not submitted: LIBUSB_ERROR_NO_DEVICE")
              .left(1000)
              .arrive("3-3")
              .out(connect)
              .in(ready));
    std::optional<UsbOutcome> sent;
    // The trace has connect here, so get info differs at byte 0 and is refused at once.
    EXPECT_EQ(submit(out(getInfo), sent), LIBUSB_ERROR_NO_DEVICE);
    // Well past the 1000 ms the trace shows the probe away, so a return still pending would have
    // happened by now.
    advanceMs(5000);
    EXPECT_FALSE(probe->present());
}

TEST_F(Replay, ReadsThatFoundNothingMayComeMoreOrFewerTimes)
{
    // The recorded program gave up twice on a read before the reply came.
    start(TraceWriter().arrive("3-2").out(connect).in({}, 64, "cancelled", 100).in({}, 64, "cancelled", 100).in(ready, 64,
                                                                                                              "completed", 50));
    // In the trace the write ends at 2 ms, the two empty reads at 102 and 202 ms and the reply at
    // 252 ms. A single read is therefore still waiting at 200 ms and answered by 260 ms.
    std::optional<UsbOutcome> sent, first, second;
    submit(out(connect), sent);
    // This one reads once and waits longer: it gets the reply when the trace had it.
    submit(in(), first);
    advanceMs(200);
    EXPECT_FALSE(first);
    advanceMs(60);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->moved, ready);
    // The two reads that found nothing are left out of the count: only the write and the reply
    // make up the 2.
    probe->finish();
    EXPECT_EQ(reports.back(), "replay of t.jsonl, probe 0412ABCD: every one of its 2 transfers was matched");

    // And one that gives up more often than the recorded one gets nothing each time.
    reports.clear();
    start(TraceWriter().arrive("3-2").out(connect).in(ready, 64, "completed", 50));
    submit(out(connect), sent);
    for (int i = 0; i < 3; ++i) {
        // The slot lives for one round only. The millisecond after the cancel lets the outcome
        // arrive before the slot goes out of scope.
        std::optional<UsbOutcome> empty;
        submit(in(), empty);
        advanceMs(10);
        probe->cancel(&empty);
        advanceMs(1);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->status, LIBUSB_TRANSFER_CANCELLED);
        EXPECT_TRUE(empty->moved.empty());
    }
    // Three rounds of 11 ms have passed, so the reply is not yet due when this read goes out. It
    // comes within the next 50 ms, and the cancelled reads have not used it up.
    submit(in(), second);
    advanceMs(50);
    ASSERT_TRUE(second) << "the reply stayed for the next read";
    EXPECT_EQ(second->moved, ready);
}

TEST_F(Replay, AReadCancelledInTheTraceWaitsForTheCancelAndKeepsWhatHadArrived)
{
    // The cancelled read had received a byte, so unlike an empty one it cannot be skipped or
    // merged with the next: the program has to give up a read here too.
    start(TraceWriter().arrive("3-2").out(connect).in({0xFE}, 64, "cancelled", 100).in({0x01}));
    std::optional<UsbOutcome> sent, cut, rest;
    submit(out(connect), sent);
    submit(in(), cut);
    // Far beyond the 100 ms after which the recorded program cancelled, to show that time alone
    // does not end the read.
    advanceMs(500);
    EXPECT_FALSE(cut) << "the recorded program cancelled it: so must this one";
    probe->cancel(&cut);
    advanceMs(1);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(cut->moved, (Bytes{0xFE}));
    // The following line answers the next read by itself, so the 0xFE already handed over does not
    // turn up twice.
    submit(in(), rest);
    advanceMs(10);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->moved, (Bytes{0x01}));
}

TEST_F(Replay, AnAnswerAReadGaveUpOnGoesToTheNextReadWaiting)
{
    start(TraceWriter().arrive("3-2").out(connect).in(ready, 64, "completed", 50));
    std::optional<UsbOutcome> sent, first, second;
    submit(out(connect), sent);
    submit(in(), first);
    // Queued behind the first read. Cancelling that one must neither end this one nor take its
    // answer.
    submit(in(), second);
    advanceMs(10);
    probe->cancel(&first);
    advanceMs(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_FALSE(second);
    // The reply is due about 52 ms after the start, 2 for the write and 50 for the read; this step
    // goes from 11 to 61 ms.
    advanceMs(50);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->moved, ready);
}

TEST_F(Replay, AnFtdiChipWithNothingToSayAnswersItsStatusBytesAtItsLatency)
{
    // Product id 3 makes this an FTDI chip, whose reads begin with two status bytes. The recorded
    // reply is those two and one byte of data.
    start(TraceWriter().arrive("3-2", 3, "FT3A0001").out(getInfo).in({0x31, 0x60, 0xF7}));
    std::optional<UsbOutcome> idle, sent, reply;
    // Nothing has been written yet, so this read is answered as an idle one after 16 ms and not
    // held against the trace. That is why its 4096 bytes may differ from the recorded 64.
    submit(in(4096), idle);
    advanceMs(15);
    EXPECT_FALSE(idle);
    advanceMs(1);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->moved, (Bytes{0x31, 0x60})) << "the status bytes the trace's chip sent";
    submit(out(getInfo), sent);
    submit(in(64), reply);
    // The write and its reply need 7 ms together, less than the 16 ms after which an idle answer
    // would come instead.
    advanceMs(10);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->moved, (Bytes{0x31, 0x60, 0xF7}));
}

TEST_F(Replay, ItLeavesAndComesBackWhereTheRecordedProbeDid)
{
    start(TraceWriter()
              .arrive("3-2")
              .out(connect)
              .in(busy)
              .wait(1000)
              .out(connect, "not submitted: LIBUSB_ERROR_NO_DEVICE")
              .left(1000)
              .arrive("3-3")
              .out(connect)
              .in(ready)
              .left(300));
    // Kept to submit with after the return, as a handle opened on the first appearance would.
    const unsigned first = probe->generation();
    EXPECT_EQ(probe->identity().device, "3-2");
    std::optional<UsbOutcome> sent, reply;
    submit(out(connect), sent);
    submit(in(), reply);
    advanceMs(10);
    EXPECT_TRUE(probe->present()) << "until the program finds it gone";
    // The 1000 ms of waiting before this line in the trace are not needed: the refusal follows the
    // program's request, and the probe leaves with it.
    EXPECT_EQ(submit(out(connect), sent), LIBUSB_ERROR_NO_DEVICE) << "refused, as the trace has it";
    EXPECT_FALSE(probe->present());
    // The trace has the probe away for 1000 ms, so it is due back after 500 ms: still away at 499,
    // present at 501.
    advanceMs(499);
    EXPECT_FALSE(probe->present());
    advanceMs(2);
    ASSERT_TRUE(probe->present()) << "back after half the time the trace shows it away";
    EXPECT_NE(probe->generation(), first);
    EXPECT_EQ(probe->identity().device, "3-3");
    std::optional<UsbOutcome> stale;
    EXPECT_EQ(probe->submit(first, out(connect), &stale, [](const UsbOutcome&) {}), LIBUSB_ERROR_NO_DEVICE)
        << "the old appearance's handles are dead";
    submit(out(connect), sent);
    submit(in(), reply);
    advanceMs(10);
    EXPECT_EQ(reply->moved, ready);
    EXPECT_TRUE(probe->present());
    // The last transfer ended about 3 ms ago, so this step goes just past the 300 ms recorded
    // between it and the unplugging.
    advanceMs(300);
    EXPECT_FALSE(probe->present()) << "unplugged as long after its last transfer as in the trace";
    probe->finish();
    // The refused submission counts as a matched transfer: two writes, two replies and the refusal
    // make 5.
    EXPECT_EQ(reports.back(), "replay of t.jsonl, probe 0412ABCD: every one of its 5 transfers was matched");
}

TEST_F(Replay, AProbeThatLeftMidWriteFailsTheWriteAndEveryOtherTransferInFlight)
{
    // A write that did not complete is recorded with its length but without its bytes, so here it
    // is matched as an OUT of 8192 bytes that fails after 40 ms.
    start(TraceWriter().arrive("3-2").out(Bytes(8192, 0x5A), "no_device", 40).left(500));
    std::optional<UsbOutcome> write, read;
    // The trace has no read at all. A pending one is no divergence as long as it waits, and here
    // the departure ends it.
    submit(in(), read);
    submit(out(Bytes(8192, 0x5A)), write);
    advanceMs(40);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_FALSE(probe->present());
    advanceMs(1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, LIBUSB_TRANSFER_NO_DEVICE);
}

TEST_F(Replay, TheVerdictSaysWhereAProgramStoppedAndNothingForAProbeNeverUsed)
{
    const TraceWriter trace = TraceWriter().arrive("3-2").out(getInfo).in(ready).out(connect).in(ready);
    start(trace);
    probe->finish();
    EXPECT_TRUE(reports.empty()) << "a program that only listed it";
    start(trace);
    std::optional<UsbOutcome> sent, reply;
    submit(out(getInfo), sent);
    submit(in(), reply);
    advanceMs(10);
    probe->finish();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "replay of t.jsonl, probe 0412ABCD: the program stopped before trace line 5 (a bulk OUT of 5 "
                          "bytes on endpoint 0x02); 2 of its 4 transfers were never reached");
}

TEST_F(Replay, BytesALineDeclaresFreeAreNotCompared)
{
    std::string text = usbtrace::encode(usbtrace::Header{}) + "\n";
    TraceWriter writer;
    writer.arrive("3-2").out(getInfo);
    RecordedProbe recorded = writer.probe();
    // Set on the recorded step itself, since TraceWriter has no call for it. The range covers
    // bytes 1 and 2, the ones changed below.
    recorded.appearances[0].steps[0].transfer.free = {{1, 2}};
    probe = std::make_unique<ReplayedProbe>(recorded, "t.jsonl", clock,
                                            [this](const std::string& line) { reports.push_back(line); });
    Bytes stamped = getInfo;
    stamped[1] = stamped[2] = 0;
    std::optional<UsbOutcome> sent;
    // A write that differed would be refused here with LIBUSB_ERROR_NO_DEVICE, so success already
    // shows that the two zeroed bytes were passed over.
    EXPECT_EQ(submit(out(stamped), sent), LIBUSB_SUCCESS);
    EXPECT_FALSE(probe->divergence());
}

} // namespace
