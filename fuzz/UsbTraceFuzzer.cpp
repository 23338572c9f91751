// A trace as a user sends it: any text parsed alone (its lines, or one line saying which
// line is wrong and how), every record read back as written, the probes it recorded
// grouped, and each replayed against its own recorded transfers on a clock of its own,
// where it must never part from them.
//
// Input: the trace's text.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/emulated/Clock.h"
#include "sim/replay/RecordedProbe.h"
#include "sim/replay/ReplayedProbe.h"
#include "trace/UsbTraceFormat.h"

namespace {

// The program the trace recorded, as far as the trace says: each OUT and control request
// as it was sent, each IN as it was asked for, in the order they finished.
void replayAgainstItself(const sim::replay::RecordedProbe& recorded)
{
    emu::Clock clock;
    clock.useVirtualTime();
    std::vector<std::string> said;
    sim::replay::ReplayedProbe probe(recorded, "fuzz.jsonl", clock, [&said](const std::string& line) {
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        said.push_back(line);
    });
    const auto& first = recorded.appearances.front();
    std::size_t steps = 0;
    for (const sim::replay::Step& step : first.steps) {
        if (++steps > 64 || !probe.present())
            break;
        const usbtrace::Transfer& t = step.transfer;
        usbhost::UsbRequest request;
        if (t.control) {
            request = usbhost::UsbRequest::controlTransfer(t.requestType(), t.request(), t.value(), t.index(),
                                                           t.wLength(), 500);
            if (!request.in)
                request.data = t.bytes;
        } else if (t.in) {
            request = usbhost::UsbRequest::bulkIn(t.endpoint, static_cast<std::size_t>(t.length));
        } else {
            std::vector<std::uint8_t> bytes = t.bytes;
            bytes.resize(static_cast<std::size_t>(t.length));
            request = usbhost::UsbRequest::bulkOut(t.endpoint, std::move(bytes));
        }
        int answered = 0;
        probe.submit(probe.generation(), std::move(request), &step, [&answered](const usbhost::UsbOutcome& outcome) {
            FUZZ_CHECK(outcome.actual == static_cast<int>(outcome.moved.size()));
            ++answered;
        });
        probe.cancel(&step); // a read the recorded program cancelled would wait for it
        clock.runUntil(clock.now() + 1000 * emu::Clock::nanosPerMilli, [&answered] { return answered > 0; });
    }
    probe.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<usbtrace::Trace> trace = usbtrace::parseTrace(text, error);
    FUZZ_CHECK(trace.has_value() == error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    if (!trace) {
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
        return 0;
    }
    // What is read is written back the same, and reads again the same.
    std::string again;
    for (const usbtrace::Line& line : trace->lines)
        again += usbtrace::encode(line.record) + "\n";
    const std::optional<usbtrace::Trace> reread = usbtrace::parseTrace(again, error);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->lines.size() == trace->lines.size());
    for (std::size_t i = 0; i < trace->lines.size(); ++i)
        FUZZ_CHECK(usbtrace::encode(reread->lines[i].record) == usbtrace::encode(trace->lines[i].record));

    const std::vector<std::uint8_t> image(trace->image() ? std::min<std::size_t>(trace->image()->size, 1 << 20) : 0, 0xA5);
    const auto probes = sim::replay::recordedProbes(*trace, trace->image() ? &image : nullptr, error);
    FUZZ_CHECK(probes.has_value() == error.empty());
    if (!probes)
        return 0;
    for (const sim::replay::RecordedProbe& probe : *probes) {
        FUZZ_CHECK(!probe.appearances.empty());
        std::size_t steps = 0;
        for (const auto& appearance : probe.appearances)
            steps += appearance.steps.size();
        FUZZ_CHECK(probe.significantSteps() <= steps);
    }
    replayAgainstItself(probes->front());
    return 0;
}
