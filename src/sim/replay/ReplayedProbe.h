// A probe replayed from a trace: it comes onto the bus as the recorded probe did (its
// identity and descriptors), and answers each transfer the program makes with what the
// trace recorded for the next one it holds, at the pace it recorded (on the clock it is
// given: virtual in tests, steady in the programs); it leaves and comes back where the
// recorded probe did, as a restart into the loader makes it.
//
// Matching: an OUT transfer or a control request must be the next one the trace holds for
// the probe (kind, endpoint or setup packet, length, and the bytes sent, apart from the
// ranges a line declares free). An IN transfer takes the next IN the trace holds; while
// the trace's next transfer goes to the probe instead, the IN waits, as a real probe with
// nothing to say keeps it waiting (an FTDI chip answers status-only packets meanwhile).
// INs that brought nothing and the listing's own string requests may come more or fewer
// times than recorded.
//
// Divergence is the result: the first request the trace does not hold stops the probe
// (it leaves the bus, as an unplug would, for good) and the reporter is told where:
// "trace line 214 has a bulk OUT of 8192 bytes on endpoint 0x02 ...; the program sent a
// control request 0x41/0x03". finish() says how it ended otherwise: every transfer
// matched, or where the program stopped; sayIfComplete() says the first of these as soon
// as the program has reached the trace's end (a window keeps running).
//
// Single-threaded, like every simulated device: all calls and every answer happen on the
// thread that owns the clock (under the caller's lock where there is one).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/linux/UsbDescription.h"
#include "platform/linux/UsbPort.h"
#include "sim/replay/RecordedProbe.h"

namespace sim::replay {

using Reporter = std::function<void(const std::string& line)>;

class ReplayedProbe {
public:
    // traceName names the trace in what is reported ("granite.jsonl").
    ReplayedProbe(RecordedProbe script, std::string traceName, emu::Clock& clock, Reporter report);
    ~ReplayedProbe();
    ReplayedProbe(const ReplayedProbe&) = delete;
    ReplayedProbe& operator=(const ReplayedProbe&) = delete;

    const RecordedProbe& script() const { return script_; }
    const std::string& traceName() const { return traceName_; }

    // On the bus now; the generation changes at every arrival and departure, and a
    // transfer of an earlier generation finds no device.
    bool present() const { return present_; }
    unsigned generation() const { return generation_; }
    // The appearance on the bus now, or the last one.
    const usbtrace::Device& identity() const { return script_.appearances[appearance_].arrival; }
    const std::vector<usbhost::InterfaceSummary>& interfaces() const { return interfaces_; }
    // Runs after every arrival and departure.
    void setPresenceListener(std::function<void()> listener) { presenceListener_ = std::move(listener); }

    // A transfer of the appearance `generation`, with libusb's semantics (UsbPort.h):
    // LIBUSB_SUCCESS and done later, or the error the trace recorded at submission, or
    // LIBUSB_ERROR_NO_DEVICE for a probe that is not there (or no longer: a divergence).
    int submit(unsigned generation, usbhost::UsbRequest request, const void* tag, usbhost::UsbPort::Done done);
    // The program wants the transfers serving tag back: they finish later, cancelled
    // (with what the trace says had arrived by then, where it recorded the cancel).
    void cancel(const void* tag);

    // The first request the trace did not hold, as reported; empty while it matches.
    const std::optional<std::string>& divergence() const { return divergence_; }
    // The program made a transfer of it.
    bool used() const { return used_; }
    // Tells the reporter, if the program used the probe and nothing was said yet, where
    // the program stopped and how many of the probe's transfers it never reached.
    void finish();
    // finish(), once the program has reached the end of the trace.
    void sayIfComplete();
    // How it stands now, in the words finish() would use.
    std::string verdict() const;

private:
    struct Request {
        std::uint64_t id = 0;
        usbhost::UsbRequest request;
        const void* tag = nullptr;
        usbhost::UsbPort::Done done;
        emu::Clock::Nanos submittedAt = 0;
        std::optional<std::size_t> step; // the trace's transfer it answers
        std::optional<emu::Clock::EventId> event;
    };
    struct Found {
        enum class Kind { take, wait, diverge } kind = Kind::wait;
        std::size_t step = 0;
        std::string divergence;
    };
    using Requests = std::list<Request>;

    const Appearance& current() const { return script_.appearances[appearance_]; }
    Found find(const usbhost::UsbRequest& request) const;
    std::string mismatch(const Step& step, const usbhost::UsbRequest& request) const;
    std::string describeStep(const Step& step) const;
    std::string describeRequest(const usbhost::UsbRequest& request) const;
    // The step is answered (or refused) now; returns the trace's time since the last one.
    double markTaken(std::size_t step);
    void take(Requests::iterator request, std::size_t step);
    void serve();
    void answerLater(Requests::iterator request, emu::Clock::Nanos at, usbhost::UsbOutcome outcome);
    void answer(std::uint64_t id, const usbhost::UsbOutcome& outcome);
    void afterProgress();
    void diverge(const std::string& what);
    void leave();
    void arrive();
    void setAppearance(std::size_t index);
    bool appearanceDone() const;
    void report(const std::string& line) const;

    RecordedProbe script_;
    std::string traceName_;
    emu::Clock& clock_;
    Reporter report_;
    std::function<void()> presenceListener_;

    std::size_t appearance_ = 0;
    std::vector<std::uint8_t> taken_; // per step of the current appearance
    std::size_t next_ = 0;            // the first step not taken
    emu::Clock::Nanos lastAnswerAt_ = 0;
    double lastTakenMs_ = 0;          // the trace's time of the last step taken
    std::vector<usbhost::InterfaceSummary> interfaces_;
    bool present_ = false;
    unsigned generation_ = 0;
    std::optional<emu::Clock::EventId> presenceEvent_;
    Requests requests_;
    std::uint64_t nextId_ = 1;
    bool used_ = false;
    bool finished_ = false;
    bool complete_ = false; // every transfer of the last appearance taken
    std::optional<std::string> divergence_;
    std::vector<std::uint8_t> ftdiStatus_; // what the chip's status-only packets hold
};

// A port over a replayed probe's appearance, for the driver pipes (usbhost::UsbSession).
class ReplayPort : public usbhost::UsbPort {
public:
    ReplayPort(std::shared_ptr<ReplayedProbe> probe, unsigned generation)
        : probe_(std::move(probe)), generation_(generation)
    {
    }
    int submit(usbhost::UsbRequest request, const void* tag, Done done) override
    {
        return probe_->submit(generation_, std::move(request), tag, std::move(done));
    }
    void cancel(const void* tag) override { probe_->cancel(tag); }
    void clearHalt(std::uint8_t) override {}

private:
    std::shared_ptr<ReplayedProbe> probe_;
    unsigned generation_;
};

} // namespace sim::replay
