// Answering a program's transfers from a trace, and saying where they part.
#include "sim/replay/ReplayedProbe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/linux/LibusbErrors.h"
#include "sim/FtdiChip.h"
#include "trace/LoaderFrames.h"

namespace sim::replay {

namespace {

using Nanos = emu::Clock::Nanos;

constexpr Nanos nanosPerMs = emu::Clock::nanosPerMilli;
// An FTDI chip with nothing to send answers a status-only packet at its latency timer.
constexpr Nanos ftdiIdleNanos = 16 * nanosPerMs;
// A probe that restarts leaves just after its last answer: the program's next listing
// must not find the old appearance.
constexpr Nanos leaveAfterNanos = 1 * nanosPerMs;

Nanos nanosOf(double ms)
{
    return static_cast<Nanos>(std::llround(ms * static_cast<double>(nanosPerMs)));
}

libusb_transfer_status statusNamed(const std::string& name)
{
    for (const libusb_transfer_status status :
         {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_CANCELLED,
          LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_OVERFLOW})
        if (name == usbhost::statusName(status))
            return status;
    return LIBUSB_TRANSFER_ERROR;
}

int errorNamed(const std::string& name)
{
    for (int code = LIBUSB_ERROR_IO; code >= LIBUSB_ERROR_NOT_SUPPORTED; --code)
        if (name == libusb_error_name(code))
            return code;
    return LIBUSB_ERROR_OTHER;
}

bool sameStructure(const usbtrace::Transfer& recorded, const usbhost::UsbRequest& request)
{
    if (recorded.control != request.control || recorded.in != request.in)
        return false;
    if (recorded.control)
        return recorded.setup == request.setup;
    return recorded.endpoint == request.endpoint;
}

bool isFree(const usbtrace::Transfer& recorded, std::size_t at)
{
    return std::any_of(recorded.free.begin(), recorded.free.end(),
                       [at](const usbtrace::FreeRange& range) { return at >= range.from && at < range.from + range.length; });
}

// The first byte of OUT data that differs from the trace's, or none. The trace has the
// bytes that went out: all of them, or those before the transfer failed (none for one
// refused at submission), and only those can be compared.
std::optional<std::size_t> firstDifference(const usbtrace::Transfer& recorded, const std::vector<std::uint8_t>& sent)
{
    const std::size_t common = std::min(recorded.bytes.size(), sent.size());
    for (std::size_t i = 0; i < common; ++i)
        if (recorded.bytes[i] != sent[i] && !isFree(recorded, i))
            return i;
    return std::nullopt;
}

usbhost::UsbOutcome outcome(libusb_transfer_status status, std::vector<std::uint8_t> bytes, std::size_t room)
{
    if (bytes.size() > room)
        bytes.resize(room);
    usbhost::UsbOutcome out;
    out.status = status;
    out.actual = static_cast<int>(bytes.size());
    out.moved = std::move(bytes);
    return out;
}

// The two status bytes an FTDI chip starts its packets with, as the recorded one sent
// them, for the status-only packets a replay adds.
std::vector<std::uint8_t> statusBytes(const RecordedProbe& probe)
{
    for (const Appearance& appearance : probe.appearances)
        for (const Step& step : appearance.steps)
            if (!step.transfer.control && step.transfer.in && step.transfer.bytes.size() >= 2)
                return {step.transfer.bytes[0], step.transfer.bytes[1]};
    return {FtdiChip::modemStatus, FtdiChip::lineStatus};
}

} // namespace

ReplayedProbe::ReplayedProbe(RecordedProbe script, std::string traceName, emu::Clock& clock, Reporter report)
    : script_(std::move(script)), traceName_(std::move(traceName)), clock_(clock), report_(std::move(report))
{
    ftdiStatus_ = statusBytes(script_);
    // The first appearance is on the bus from the start, as the recorded program found it.
    setAppearance(0);
    present_ = true;
    ++generation_;
    lastAnswerAt_ = clock_.now();
    afterProgress();
}

ReplayedProbe::~ReplayedProbe()
{
    if (presenceEvent_)
        clock_.cancel(*presenceEvent_);
    for (Request& request : requests_)
        if (request.event)
            clock_.cancel(*request.event);
}

void ReplayedProbe::setAppearance(std::size_t index)
{
    appearance_ = index;
    taken_.assign(current().steps.size(), 0);
    next_ = 0;
    lastTakenMs_ = current().arrival.timeMs;
    const auto& descriptors = current().arrival.descriptors;
    interfaces_ = usbhost::summariseDescriptors(descriptors.data(), descriptors.size());
}

void ReplayedProbe::report(const std::string& line) const
{
    if (report_)
        report_("replay of " + traceName_ + ", probe " + script_.name + ": " + line);
}

std::string ReplayedProbe::describeStep(const Step& step) const
{
    std::string text = "trace line " + std::to_string(step.line) + " has " + usbtrace::describe(step.transfer);
    if (step.transfer.control || step.transfer.in)
        return text;
    // What the bytes were for: a loader command, or the data of the write before them.
    if (const auto frame = usbtrace::parseLoaderFrame(step.transfer.bytes.data(), step.transfer.bytes.size()))
        return text + " (" + usbtrace::describe(*frame) + ")";
    const auto& steps = current().steps;
    const auto here = static_cast<std::size_t>(&step - steps.data());
    for (std::size_t i = here; i-- > 0;) {
        const usbtrace::Transfer& earlier = steps[i].transfer;
        if (earlier.control || earlier.in)
            continue;
        if (const auto frame = usbtrace::parseLoaderFrame(earlier.bytes.data(), earlier.bytes.size());
            frame && frame->command == LoaderCommand::writeMemory)
            return text + " (the data of " + usbtrace::describe(*frame) + ")";
        break;
    }
    return text;
}

std::string ReplayedProbe::describeRequest(const usbhost::UsbRequest& request) const
{
    std::string text =
        usbtrace::describe(request.control, request.in, request.endpoint, request.setup, static_cast<int>(request.length));
    if (!request.control && !request.in)
        if (const auto frame = usbtrace::parseLoaderFrame(request.data.data(), request.data.size()))
            text += " (" + usbtrace::describe(*frame) + ")";
    return text;
}

std::string ReplayedProbe::mismatch(const Step& step, const usbhost::UsbRequest& request) const
{
    const std::string recorded = describeStep(step);
    if (sameStructure(step.transfer, request) && !request.in && step.transfer.length == static_cast<int>(request.length)) {
        const std::size_t at = *firstDifference(step.transfer, request.data);
        char detail[96];
        std::snprintf(detail, sizeof detail, "from byte %zu on (0x%02x where the trace has 0x%02x)", at,
                      at < request.data.size() ? request.data[at] : 0u,
                      at < step.transfer.bytes.size() ? step.transfer.bytes[at] : 0u);
        return recorded + "; the program sent other bytes " + detail;
    }
    return recorded + "; the program sent " + describeRequest(request);
}

ReplayedProbe::Found ReplayedProbe::find(const usbhost::UsbRequest& request) const
{
    const auto& steps = current().steps;
    for (std::size_t j = next_; j < steps.size(); ++j) {
        if (taken_[j])
            continue;
        const Step& step = steps[j];
        const usbtrace::Transfer& recorded = step.transfer;
        // A read the recorded program gave up on with nothing received is not one to
        // answer: this program's read waits for what came after it, or gives up too.
        if (step.idle && statusNamed(recorded.result) != LIBUSB_TRANSFER_COMPLETED)
            continue;
        if (sameStructure(recorded, request)) {
            if (request.in && (step.idle || recorded.length == static_cast<int>(request.length)))
                return {Found::Kind::take, j, {}};
            if (!request.in && recorded.length == static_cast<int>(request.length) &&
                !firstDifference(recorded, request.data))
                return {Found::Kind::take, j, {}};
            if (!step.idle && !step.optional)
                return {Found::Kind::diverge, j, mismatch(step, request)};
        }
        if (step.idle || step.optional)
            continue;
        // The trace's next transfer goes to the probe: an IN has nothing to receive yet.
        if (request.in && !request.control && !(recorded.in && !recorded.control))
            return {Found::Kind::wait, j, {}};
        return {Found::Kind::diverge, j, mismatch(step, request)};
    }
    if (request.in && !request.control)
        return {Found::Kind::wait, steps.size(), {}};
    const std::string after = steps.empty() ? "its arrival on line " + std::to_string(current().arrivalLine)
                                            : "line " + std::to_string(steps.back().line);
    return {Found::Kind::diverge, steps.size(),
            "the trace holds nothing more for this appearance of the probe after " + after + "; the program sent " +
                describeRequest(request)};
}

int ReplayedProbe::submit(unsigned generation, usbhost::UsbRequest request, const void* tag,
                          usbhost::UsbPort::Done done)
{
    if (!present_ || generation != generation_)
        return LIBUSB_ERROR_NO_DEVICE;
    used_ = true;
    const Found found = find(request);
    if (found.kind == Found::Kind::diverge) {
        diverge(found.divergence);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (found.kind == Found::Kind::take && current().steps[found.step].notSubmitted) {
        const int error = errorNamed(*current().steps[found.step].notSubmitted);
        markTaken(found.step);
        if (error == LIBUSB_ERROR_NO_DEVICE)
            leave();
        else
            afterProgress();
        return error;
    }
    requests_.push_back(Request{nextId_++, std::move(request), tag, std::move(done), clock_.now(), {}, {}});
    if (requests_.back().request.in && !requests_.back().request.control) {
        serve(); // INs are served in the order they came
    } else {
        take(std::prev(requests_.end()), found.step);
        serve();
    }
    return LIBUSB_SUCCESS;
}

double ReplayedProbe::markTaken(std::size_t index)
{
    taken_[index] = 1;
    while (next_ < taken_.size() && taken_[next_])
        ++next_;
    const double finishedMs = current().steps[index].transfer.timeMs;
    const double sincePrevious = std::max(0.0, finishedMs - lastTakenMs_);
    lastTakenMs_ = finishedMs;
    return sincePrevious;
}

void ReplayedProbe::take(Requests::iterator request, std::size_t index)
{
    const Step& step = current().steps[index];
    request->step = index;
    // The trace's pace: no sooner than the transfer took, nor than it came after the one
    // before it (reads the recorded program gave up on in between included).
    const double sincePrevious = markTaken(index);
    const libusb_transfer_status status = statusNamed(step.transfer.result);
    // The program cancelled it in the trace: it waits for the program to do so again.
    if (status == LIBUSB_TRANSFER_CANCELLED)
        return;
    const Nanos at = std::max({clock_.now(), request->submittedAt + nanosOf(step.transfer.durationMs),
                               lastAnswerAt_ + nanosOf(sincePrevious)});
    lastAnswerAt_ = at;
    answerLater(request, at, outcome(status, step.transfer.bytes, request->request.length));
}

void ReplayedProbe::answerLater(Requests::iterator request, Nanos at, usbhost::UsbOutcome out)
{
    const std::uint64_t id = request->id;
    if (request->event)
        clock_.cancel(*request->event);
    request->event = clock_.schedule(at, [this, id, out = std::move(out)] { answer(id, out); });
}

void ReplayedProbe::answer(std::uint64_t id, const usbhost::UsbOutcome& out)
{
    const auto found = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
    if (found == requests_.end())
        return;
    const usbhost::UsbPort::Done done = std::move(found->done);
    requests_.erase(found);
    if (done)
        done(out);
    if (out.status == LIBUSB_TRANSFER_NO_DEVICE && present_) {
        leave(); // the recorded probe left the bus here
        return;
    }
    if (present_)
        afterProgress();
}

void ReplayedProbe::serve()
{
    for (auto it = requests_.begin(); it != requests_.end() && present_; ++it) {
        if (it->step || !it->request.in || it->request.control || it->event)
            continue;
        const Found found = find(it->request);
        if (found.kind == Found::Kind::diverge) {
            diverge(found.divergence);
            return;
        }
        if (found.kind == Found::Kind::take) {
            take(it, found.step);
            continue;
        }
        // Nothing to receive yet: a real probe keeps the IN waiting; the FTDI chip
        // answers with its status bytes alone at its latency timer. Later INs wait too.
        if (script_.ftdi)
            answerLater(it, clock_.now() + ftdiIdleNanos, outcome(LIBUSB_TRANSFER_COMPLETED, ftdiStatus_, it->request.length));
        break;
    }
    afterProgress();
}

void ReplayedProbe::cancel(const void* tag)
{
    bool freed = false;
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->tag != tag)
            continue;
        std::vector<std::uint8_t> arrived;
        if (it->step) {
            const Step& step = current().steps[*it->step];
            if (statusNamed(step.transfer.result) == LIBUSB_TRANSFER_CANCELLED) {
                arrived = step.transfer.bytes; // what had come in before the recorded cancel
                lastAnswerAt_ = std::max(lastAnswerAt_, clock_.now());
            } else {
                // The program gives up sooner than the recorded one did: the answer has
                // not arrived, and stays for the next IN.
                taken_[*it->step] = 0;
                next_ = std::min(next_, *it->step);
                it->step.reset();
                freed = true;
            }
        }
        // The cancellation completes later, as libusb's does.
        answerLater(it, clock_.now(), outcome(LIBUSB_TRANSFER_CANCELLED, std::move(arrived), it->request.length));
    }
    // An answer given back goes to the next read waiting for one.
    if (freed)
        serve();
}

bool ReplayedProbe::appearanceDone() const
{
    const auto& steps = current().steps;
    for (std::size_t j = next_; j < steps.size(); ++j)
        if (!taken_[j] && !steps[j].idle && !steps[j].optional)
            return false;
    return std::none_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.step.has_value(); });
}

void ReplayedProbe::afterProgress()
{
    if (!present_ || presenceEvent_ || !appearanceDone())
        return;
    if (appearance_ + 1 == script_.appearances.size())
        complete_ = true;
    const bool another = appearance_ + 1 < script_.appearances.size();
    if (!another && !current().leftLine)
        return; // it stays as the trace left it
    // A probe that comes back goes at once (the program's next listing must miss it);
    // one unplugged for good stays as long as the trace kept it after its last transfer.
    const Nanos stay = another ? leaveAfterNanos : nanosOf(std::max(0.0, current().leftMs - lastTakenMs_));
    presenceEvent_ = clock_.schedule(std::max(clock_.now(), lastAnswerAt_) + stay, [this] {
        presenceEvent_.reset();
        leave();
    });
}

void ReplayedProbe::leave()
{
    if (presenceEvent_) {
        clock_.cancel(*presenceEvent_);
        presenceEvent_.reset();
    }
    const bool wasPresent = present_;
    present_ = false;
    if (wasPresent)
        ++generation_;
    // What is in flight ends as a departure ends it, later, from the clock.
    for (auto it = requests_.begin(); it != requests_.end(); ++it)
        answerLater(it, clock_.now(), outcome(LIBUSB_TRANSFER_NO_DEVICE, {}, 0));
    const Nanos leftAt = clock_.now();
    // A probe stopped by a divergence stays away for good.
    if (!divergence_ && appearance_ + 1 < script_.appearances.size()) {
        // Back after half the time the trace shows between its last transfer and its
        // return: the recorded program found it at the end of that time, this one will
        // find it by then too.
        const double gap = script_.appearances[appearance_ + 1].arrival.timeMs - lastTakenMs_;
        presenceEvent_ = clock_.schedule(leftAt + nanosOf(std::max(0.0, gap) / 2), [this] {
            presenceEvent_.reset();
            arrive();
        });
    }
    if (wasPresent && presenceListener_)
        presenceListener_();
}

void ReplayedProbe::arrive()
{
    setAppearance(appearance_ + 1);
    present_ = true;
    ++generation_;
    lastAnswerAt_ = clock_.now();
    if (presenceListener_)
        presenceListener_();
    afterProgress();
}

void ReplayedProbe::diverge(const std::string& what)
{
    if (divergence_)
        return;
    divergence_ = what;
    report(what);
    leave();
}

std::string ReplayedProbe::verdict() const
{
    if (divergence_)
        return *divergence_;
    std::size_t left = 0;
    const Step* first = nullptr;
    for (std::size_t a = appearance_; a < script_.appearances.size(); ++a) {
        const auto& steps = script_.appearances[a].steps;
        for (std::size_t j = 0; j < steps.size(); ++j) {
            if (steps[j].idle || steps[j].optional || (a == appearance_ && taken_[j]))
                continue;
            ++left;
            if (!first)
                first = &steps[j];
        }
    }
    const std::size_t all = script_.significantSteps();
    if (left == 0)
        return "every one of its " + std::to_string(all) + " transfers was matched";
    return "the program stopped before trace line " + std::to_string(first->line) + " (" +
           usbtrace::describe(first->transfer) + "); " + std::to_string(left) + " of its " + std::to_string(all) +
           " transfers were never reached";
}

void ReplayedProbe::sayIfComplete()
{
    if (complete_)
        finish();
}

void ReplayedProbe::finish()
{
    if (finished_ || !used_ || divergence_)
        return;
    finished_ = true;
    report(verdict());
}

} // namespace sim::replay
