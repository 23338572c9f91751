// The loader protocol against arbitrary replies: one command per input, its reply bytes
// from the fuzzer, checked against a model of the command table (outcome, frames sent,
// purges, pauses) and, for get-info, against an encoding of the decoded record.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "FuzzSupport.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "platform/emulated/Clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fuzzsupport::FuzzInput;

// Runs one loader command per input twice: first through Model, which predicts the Outcome from
// the reply bytes and the chosen faults, then through the real loader function on a ReplyLink
// holding the same bytes and faults. The two results are compared field by field, with busy pauses
// measured on the virtual clock, and the recorded writes are then checked for their contents.
// Failure texts are compared for exact equality, so rewording a message in the loader or the link
// means changing its copy here too.
const char* const readTimeout = "hardware error: target JTAG adapter data link read timed out";
const char* const writeTimeout = "write timed out";
const char* const purgeFailure = "cannot purge RX";

// Hands out the fuzzer's reply bytes; a read past them comes back short, as after a
// time-out. One chosen write can come back short and one chosen purge can throw.
class ReplyLink : public HDataLink {
public:
    std::deque<std::uint8_t> replies;
    std::vector<Bytes> writes;
    int purges = 0;
    int shortWrite = 0; // 1-based index of the write that falls short; 0: none
    int failingPurge = 0;

    // Takes bytes off the front of the queue, so successive reads continue where the last one
    // stopped. Once the queue runs dry every read returns 0.
    int read(void* buffer, int length) override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        int n = 0;
        while (n < length && !replies.empty()) {
            out[n++] = replies.front();
            replies.pop_front();
        }
        return n;
    }

    int write(const void* buffer, int length) override
    {
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        // The whole buffer is recorded even when the write is then reported one byte short, so a
        // failed write still counts as a frame and its contents can still be checked.
        writes.emplace_back(in, in + length);
        return static_cast<int>(writes.size()) == shortWrite ? length - 1 : length;
    }

    void purge() override
    {
        // Counted before the comparison, so the purge that throws is included in the total, as
        // Model::purge counts it. The count is at least 1 here, which is why 0 selects no failure.
        if (++purges == failingPurge)
            throw HException(purgeFailure);
    }
};

// Filled once by the model and once from the real run. The real run leaves pauses at 0, because
// its pauses are read from the clock instead.
struct Outcome {
    std::string failure; // empty: the command returned
    bool verified = false;
    int frames = 0;      // frames and data blocks written
    int purges = 0;
    int pauses = 0;      // busy pauses of 1000 ms
};

// What the command table says a command does with these replies and link faults.
class Model {
public:
    Model(const Bytes& replies, int shortWrite, int failingPurge)
        : replies_(replies), shortWrite_(shortWrite), failingPurge_(failingPurge)
    {
    }

    Outcome connect(bool expectReply)
    {
        if (!purge() || !send())
            return outcome_;
        if (!expectReply)
            return outcome_;
        // Ten busy replies (0xFE 0xFF) in a row give up: the first nine each cost a pause, a purge
        // and a new frame, the tenth fails at once. That makes 10 frames, 10 purges and 9 pauses.
        for (int busy = 0;;) {
            const Bytes reply = take(2);
            if (reply.size() < 2)
                return fail(readTimeout);
            if (reply[0] != 0xFE)
                return fail("connect failed, unexpected tag returned");
            if (reply[1] == 0x00)
                return fail("connect failed");
            if (reply[1] != 0xFF)
                return outcome_;
            if (++busy == 10)
                return fail("connect failed");
            // Counted before the purge and the resend, so a fault in either still leaves this
            // pause in the expected time.
            ++outcome_.pauses;
            if (!purge() || !send())
                return outcome_;
        }
    }

    Outcome disconnect()
    {
        if (!send())
            return outcome_;
        const Bytes reply = take(2);
        if (reply.size() < 2)
            return fail(readTimeout);
        // The purge comes after the read but before the reply is judged. A purge that throws
        // therefore hides a wrong tag, while a short reply ends the command with no purge at all.
        if (!purge())
            return outcome_;
        if (reply[0] != 0xFD)
            return fail("disconnect failed, unexpected tag returned");
        if (reply[1] == 0x00)
            return fail("disconnect failed");
        return outcome_;
    }

    Outcome status(std::uint8_t tag, bool withData, const char* tagFailure, const char* statusFailure)
    {
        // With data, the frame and the block are two writes. If the frame falls short the block is
        // not sent, so the count stays at 1.
        if (!send() || (withData && !send()))
            return outcome_;
        const Bytes reply = take(2);
        if (reply.size() < 2)
            return fail(readTimeout);
        if (reply[0] != tag)
            return fail(tagFailure);
        // Only 0x00 is a failure; unlike in connect, 0xFF counts as success here.
        if (reply[1] == 0x00)
            return fail(statusFailure);
        return outcome_;
    }

    Outcome verify(std::uint32_t expectedCrc)
    {
        if (!send())
            return outcome_;
        const Bytes reply = take(6);
        if (reply.size() < 6)
            return fail(readTimeout);
        // The CRC is little-endian in bytes 2 to 5; the first two bytes are not judged. A mismatch
        // is a normal return with verified false, not a failure.
        outcome_.verified = le::get32(reply.data() + 2) == expectedCrc;
        return outcome_;
    }

    Outcome getInfo(Bytes& reply)
    {
        if (!send())
            return outcome_;
        // Handed back to the caller so the decoded record can later be compared with the very
        // bytes it came from.
        reply = take(loaderInfoReplySize);
        if (reply.size() < static_cast<std::size_t>(loaderInfoReplySize))
            return fail(readTimeout);
        if (reply[0] != 0xF7)
            return fail("get loader info failed, unexpected tag returned");
        return outcome_;
    }

private:
    bool send()
    {
        // Counts first, so the failing write is part of the total. The failure is stored in
        // outcome_, which the caller returns after seeing false.
        if (++outcome_.frames == shortWrite_) {
            fail(writeTimeout);
            return false;
        }
        return true;
    }

    bool purge()
    {
        if (++outcome_.purges == failingPurge_) {
            fail(purgeFailure);
            return false;
        }
        return true;
    }

    Bytes take(std::size_t count)
    {
        // next_ never passes the end, so the subtraction cannot wrap. With 1 byte left and 2
        // wanted, that byte is consumed and returned, and the caller sees a time-out.
        const std::size_t n = std::min(count, replies_.size() - next_);
        Bytes out(replies_.begin() + static_cast<std::ptrdiff_t>(next_),
                  replies_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
        next_ += n;
        return out;
    }

    Outcome fail(const char* text)
    {
        outcome_.failure = text;
        return outcome_;
    }

    Bytes replies_;
    std::size_t next_ = 0;
    int shortWrite_;
    int failingPurge_;
    Outcome outcome_;
};

// The reply a record decodes from, bytes not read by the decoder left zero.
Bytes encodeInfoReply(const LoaderInfo& info)
{
    Bytes reply(loaderInfoReplySize, 0);
    reply[0] = 0xF7;
    le::put16(reply.data() + 1, info.loaderMajor);
    le::put16(reply.data() + 3, info.loaderMinor);
    le::put32(reply.data() + 5, info.reservedWord);
    le::put32(reply.data() + 9, info.imageStatus);
    le::put32(reply.data() + 13, info.imageMagic);
    for (std::size_t i = 0; i < info.imageWords.size(); ++i)
        le::put32(reply.data() + 17 + 4 * i, info.imageWords[i]);
    le::put16(reply.data() + 33, info.firmwareMajor);
    le::put16(reply.data() + 37, info.firmwareMinor);
    // The text fills the reply from offset 41 to its end.
    std::memcpy(reply.data() + 41, info.firmwareDescription.data(), loaderInfoReplySize - 41);
    return reply;
}

// Every frame starts with its code and the guard; range frames carry address and length.
void checkFrame(const Bytes& frame, LoaderCommand command, bool range, std::uint32_t address, std::uint32_t length)
{
    // Comes first because the checks below index into the frame.
    FUZZ_CHECK(frame.size() == static_cast<std::size_t>(range ? loaderRangeFrameSize : loaderShortFrameSize));
    FUZZ_CHECK(frame[0] == static_cast<std::uint8_t>(command));
    FUZZ_CHECK(std::equal(buildconstants::commandGuard.begin(), buildconstants::commandGuard.end(), frame.begin() + 1));
    if (range) {
        FUZZ_CHECK(le::get32(frame.data() + 5) == address);
        FUZZ_CHECK(le::get32(frame.data() + 9) == length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::Clock& clock = emu::Clock::instance();
    // Virtual time lets a run with nine busy pauses finish without waiting nine seconds.
    clock.useVirtualTime();
    clock.clearEvents();

    FuzzInput in(data, size);
    // The order of these reads is the input format: choice, faults, four address bytes, a block
    // size byte, the block, then the replies. Changing it gives saved inputs another meaning.
    const std::uint8_t choice = in.u8();
    const std::uint8_t faults = in.u8();
    const std::uint32_t address = in.u32();
    // Data for write and verify comes from the input too, so lengths stay small.
    const Bytes block = in.bytes(in.u8() % 64);
    // Taken from the block itself, not from the size byte, so the length passed on matches the
    // data behind the pointer.
    const auto length = static_cast<std::uint32_t>(block.size());
    const Bytes replies = in.rest();

    ReplyLink link;
    link.replies.assign(replies.begin(), replies.end());
    // The low four bits pick the short write and the high four the failing purge: 0x21 makes the
    // first write fall short and the second purge throw.
    link.shortWrite = faults & 0x0F;
    link.failingPurge = faults >> 4;
    Model model(replies, link.shortWrite, link.failingPurge);

    static constexpr LoaderCommand commands[] = {LoaderCommand::connect,     LoaderCommand::disconnect,
                                                 LoaderCommand::writeMemory, LoaderCommand::eraseMemory,
                                                 LoaderCommand::verifyMemory, LoaderCommand::getInfo};
    const LoaderCommand command = commands[choice % 6];
    // The top bit matters to connect alone, and it also takes part in the remainder above: 0x84 is
    // 132, a multiple of 6, so it gives connect without a reply.
    const bool expectReply = (choice & 0x80) == 0;
    Outcome expected;
    Bytes infoReply;
    switch (command) {
    case LoaderCommand::connect: expected = model.connect(expectReply); break;
    case LoaderCommand::disconnect: expected = model.disconnect(); break;
    case LoaderCommand::writeMemory:
        expected = model.status(0xFC, true, "memory write failed, unexpected tag returned", "memory write failed");
        break;
    case LoaderCommand::eraseMemory:
        expected = model.status(0xFA, false, "memory erase failed, unexpected tag returned", "memory erase failed");
        break;
    case LoaderCommand::verifyMemory: expected = model.verify(loaderCrc32(block.data(), length)); break;
    case LoaderCommand::getInfo: expected = model.getInfo(infoReply); break;
    }

    // The clock is shared by all inputs, so elapsed time is measured from here, not from zero.
    const emu::Clock::Nanos start = clock.now();
    Outcome got;
    LoaderInfo info;
    try {
        switch (command) {
        case LoaderCommand::connect: loaderConnect(&link, expectReply); break;
        case LoaderCommand::disconnect: loaderDisconnect(&link); break;
        case LoaderCommand::writeMemory: loaderWriteMemory(&link, address, length, block.data()); break;
        case LoaderCommand::eraseMemory: loaderEraseMemory(&link, address, length); break;
        case LoaderCommand::verifyMemory: got.verified = loaderVerifyMemory(&link, address, length, block.data()); break;
        case LoaderCommand::getInfo: loaderGetInfo(&link, info); break;
        }
    } catch (const HException& e) {
        // When verify throws, got.verified keeps its false, as in the model.
        got.failure = e.message();
    }
    got.frames = static_cast<int>(link.writes.size());
    got.purges = link.purges;

    FUZZ_CHECK(got.failure == expected.failure);
    FUZZ_CHECK(got.verified == expected.verified);
    FUZZ_CHECK(got.frames == expected.frames);
    FUZZ_CHECK(got.purges == expected.purges);
    // For commands other than connect the expected value is 0, so this also checks that they do
    // not pause.
    FUZZ_CHECK(clock.now() - start == expected.pauses * 1000 * emu::Clock::nanosPerMilli);

    const bool range = command == LoaderCommand::writeMemory || command == LoaderCommand::eraseMemory ||
                       command == LoaderCommand::verifyMemory;
    for (std::size_t i = 0; i < link.writes.size(); ++i) {
        // The second write of a memory write is the bare block, without code or guard; an empty
        // block must still be written.
        if (command == LoaderCommand::writeMemory && i == 1)
            FUZZ_CHECK(link.writes[i] == block);
        else
            checkFrame(link.writes[i], command, range, address, length);
    }

    if (command == LoaderCommand::getInfo && got.failure.empty()) {
        // Decoding and encoding again gives the reply back, except the four bytes the
        // decoder does not read; the text's last four bytes have no place in the reply.
        Bytes again = encodeInfoReply(info);
        for (const std::size_t skipped : {35u, 36u, 39u, 40u})
            again[skipped] = infoReply[skipped];
        FUZZ_CHECK(again == infoReply);
        FUZZ_CHECK(std::all_of(info.firmwareDescription.begin() + 36, info.firmwareDescription.end(),
                               [](char c) { return c == 0; }));
        FUZZ_CHECK(info.firmwarePresent() == (le::get32(infoReply.data() + 9) == 1 &&
                                              le::get32(infoReply.data() + 13) == 0xCAFEF00Du));
    }

    // The decoder alone, whatever the tag: every byte it reads lands in one field.
    if (replies.size() >= static_cast<std::size_t>(loaderInfoReplySize)) {
        // Reaches the decoder with replies that the command path would reject for their tag, or
        // that were meant for another command.
        std::uint8_t raw[loaderInfoReplySize];
        std::memcpy(raw, replies.data(), sizeof raw);
        Bytes again = encodeInfoReply(parseLoaderInfoReply(raw));
        // The encoder always writes 0xF7, so the tag that arrived is put back before comparing.
        again[0] = raw[0];
        for (const std::size_t skipped : {35u, 36u, 39u, 40u})
            again[skipped] = raw[skipped];
        FUZZ_CHECK(std::equal(again.begin(), again.end(), raw));
    }
    return 0;
}
