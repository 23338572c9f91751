// The FTDI link's receive path against arbitrary packet streams, read sizes, failed raw
// reads, purges and pauses, checked against the plain model of the chip's framing: the
// payload is every received byte but the first two of each packet, handed out in order.
#include <cstring>
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "link/Ftd2xxDataLink.h"
#include "link/FtdiFraming.h"
#include "link/HException.h"
#include "platform/emulated/Clock.h"
#include "platform/win32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fuzzsupport::FuzzInput;

// One raw read as the chip answers it: its bytes after a pause, or a failed transfer.
struct RawRead {
    Bytes bytes;
    DWORD pauseMs = 0;
    bool fails = false;
};

// A chip that answers with the scripted raw reads; with the script used up it answers
// like an idle chip, status bytes only at its latency timer.
class ScriptedChip : public Ftd2xxDataLink {
public:
    explicit ScriptedChip(int packet) : Ftd2xxDataLink(-1) { packetSize = packet; }

    std::deque<RawRead> script;
    Bytes fetchedPayload; // the model's payload of every raw read handed out so far
    bool vendorRequestsFail = false;

    int write(const void*, int length) override { return length; }

    int readRaw(void* buffer, int length) override
    {
        FUZZ_CHECK(length == rawReadBytes);
        if (script.empty()) {
            Sleep(16);
            static const std::uint8_t status[2] = {0x31, 0x60};
            std::memcpy(buffer, status, 2);
            return 2;
        }
        RawRead next = std::move(script.front());
        script.pop_front();
        Sleep(next.pauseMs);
        if (next.fails)
            return -1;
        if (next.bytes.size() > static_cast<std::size_t>(length))
            next.bytes.resize(static_cast<std::size_t>(length));
        if (!next.bytes.empty())
            std::memcpy(buffer, next.bytes.data(), next.bytes.size());
        // The model: the first two bytes of every packet are status, the rest payload.
        for (std::size_t i = 0; i < next.bytes.size(); ++i)
            if (i % static_cast<std::size_t>(packetSize) >= static_cast<std::size_t>(ftdiStatusBytes))
                fetchedPayload.push_back(next.bytes[i]);
        return static_cast<int>(next.bytes.size());
    }

    bool vendorRequest(int, int, int) override { return !vendorRequestsFail; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::Clock::instance().useVirtualTime();
    emu::Clock::instance().clearEvents();

    FuzzInput in(data, size);
    static constexpr int packetSizes[] = {64, 64, 512, 3};
    ScriptedChip chip(packetSizes[in.u8() % 4]);
    // Up to 248 ms: longer time-outs only add idle packets to every read that runs dry.
    chip.setTimeout((in.u8() % 32) * 8);

    // How much of the model's payload has reached a caller (or been purged).
    std::size_t handedOut = 0;
    const auto checkWaiting = [&] {
        FUZZ_CHECK(handedOut <= chip.fetchedPayload.size());
        FUZZ_CHECK(static_cast<std::size_t>(chip.waitingPayload()) == chip.fetchedPayload.size() - handedOut);
    };
    const auto readAndCheck = [&](int length) {
        // Exactly the asked size, so a write past it is caught.
        Bytes buffer(static_cast<std::size_t>(length > 0 ? length : 0));
        const int got = chip.read(buffer.data(), length);
        if (length <= 0) {
            FUZZ_CHECK(got == 0);
            return got;
        }
        if (got < 0) {
            // A failed raw read: whatever this call had received is in the buffer, and gone.
            FUZZ_CHECK(got == -1);
            const std::size_t lost = chip.fetchedPayload.size() - handedOut;
            FUZZ_CHECK(lost < static_cast<std::size_t>(length));
            FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(lost),
                                  chip.fetchedPayload.begin() + static_cast<std::ptrdiff_t>(handedOut)));
            handedOut += lost;
        } else {
            FUZZ_CHECK(got <= length);
            FUZZ_CHECK(handedOut + static_cast<std::size_t>(got) <= chip.fetchedPayload.size());
            FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + got,
                                  chip.fetchedPayload.begin() + static_cast<std::ptrdiff_t>(handedOut)));
            handedOut += static_cast<std::size_t>(got);
            // A short read leaves nothing waiting: it ended for want of payload.
            FUZZ_CHECK(got == length || chip.waitingPayload() == 0);
        }
        checkWaiting();
        return got;
    };

    while (!in.empty()) {
        const std::uint8_t op = in.u8();
        switch (op & 3) {
        case 0: {
            RawRead raw;
            raw.pauseMs = (op >> 2) * 20u;
            raw.bytes = in.bytes(in.u16() % std::size_t{Ftd2xxDataLink::rawReadBytes + 64});
            chip.script.push_back(std::move(raw));
            break;
        }
        case 1:
            readAndCheck(static_cast<int>(in.u16() % 5000) - 8);
            break;
        case 2:
            chip.script.push_back(RawRead{{}, (op >> 2) * 20u, true});
            break;
        case 3:
            chip.vendorRequestsFail = (op & 4) != 0;
            try {
                chip.purge();
                FUZZ_CHECK(!chip.vendorRequestsFail);
                handedOut = chip.fetchedPayload.size();
            } catch (const HException&) {
                FUZZ_CHECK(chip.vendorRequestsFail);
            }
            checkWaiting();
            break;
        }
    }

    // Draining the link hands out every payload byte that was received.
    chip.setTimeout(0);
    while (!chip.script.empty() || chip.waitingPayload() > 0)
        readAndCheck(Ftd2xxDataLink::rawReadBytes);
    FUZZ_CHECK(handedOut == chip.fetchedPayload.size());
    return 0;
}
