// The bulk IN byte stream the Linux provider reassembles from its transfers: whatever
// the packet size, the read sizes, the bytes each transfer brings and whether its read
// completes or fails, the bytes read out are the bytes that arrived, in order, less
// only what a closed pipe dropped; a transfer is asked for only when nothing waits, and
// then in whole packets covering the read.
//
// Input: a 16-bit packet size (taken modulo 1024, plus one), then operations until the
// input ends, each an operation byte and its operands:
//   0, 1  a read of a 16-bit length (modulo 4096); when the stream asks for a transfer,
//         a 16-bit count of bytes it brings (modulo what was asked, plus one), those
//         bytes, and a flag byte: bit 0 set, the read fails (cancelled, stalled, timed
//         out) and its bytes wait for the next read
//   2     the pipe closes
//   3     a read of nothing
#include <deque>
#include <vector>

#include "FuzzSupport.h"
#include "platform/linux/BulkInStream.h"

namespace {

using fuzzsupport::FuzzInput;
using Bytes = std::vector<std::uint8_t>;

// A queue of what arrived and was not yet read or dropped: the stream as a reader sees it.
struct Model {
    std::deque<std::uint8_t> waiting;
    std::size_t arrived = 0, read = 0, dropped = 0;
};

void checkRead(usbhost::BulkInStream& stream, Model& model, std::size_t length)
{
    const Bytes bytes = stream.take(length);
    FUZZ_CHECK(bytes.size() == std::min(length, model.arrived - model.read - model.dropped));
    for (const std::uint8_t byte : bytes) {
        FUZZ_CHECK(byte == model.waiting.front());
        model.waiting.pop_front();
    }
    model.read += bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::size_t packet = in.u16() % 1024u + 1;
    usbhost::BulkInStream stream(static_cast<std::uint16_t>(packet));
    Model model;
    while (!in.empty()) {
        switch (in.u8() % 4) {
        case 0:
        case 1: {
            const std::size_t length = in.u16() % 4096u;
            const std::size_t ask = stream.fetchFor(length);
            FUZZ_CHECK((ask == 0) == (!model.waiting.empty() || length == 0));
            if (ask == 0) {
                checkRead(stream, model, length);
                break;
            }
            FUZZ_CHECK(ask % packet == 0 && ask >= length && ask - length < packet);
            const Bytes brought = in.bytes(in.u16() % (ask + 1));
            stream.arrived(brought);
            model.waiting.insert(model.waiting.end(), brought.begin(), brought.end());
            model.arrived += brought.size();
            if (!in.flag())
                checkRead(stream, model, length);
            break;
        }
        case 2:
            stream.clear();
            model.dropped += model.waiting.size();
            model.waiting.clear();
            break;
        default:
            FUZZ_CHECK(stream.fetchFor(0) == 0);
            checkRead(stream, model, 0);
            break;
        }
        FUZZ_CHECK(stream.waiting() == model.waiting.size());
    }
    FUZZ_CHECK(model.read + model.dropped + stream.waiting() == model.arrived);
    return 0;
}
