// The probe's resident boot loader: the far end of the loader protocol. It takes the
// host's bytes as a stream, whatever transport carries them, and answers into an
// output queue that the transport drains, each reply once its modelled time has passed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "loader/LoaderProtocol.h"
#include "platform/emulated/Clock.h"
#include "sim/Flash.h"
#include "sim/ProbeSpec.h"

namespace sim {

// One command as the loader received it.
struct CommandRecord {
    std::uint8_t code = 0;
    std::uint32_t address = 0; // write, erase and verify only
    std::uint32_t length = 0;
    std::int64_t atNanos = 0;  // clock time of arrival
};

class BootLoader {
public:
    // A probe runs either its application firmware (which answers get-info and
    // answers connect busy) or the loader itself.
    enum class Mode { loader, application };

    struct Hooks {
        // A complete command frame arrived; returning false drops it (the probe is gone).
        std::function<bool(const CommandRecord&)> commandArrived;
        // The application has answered a connect busy; the argument counts those answers.
        std::function<void(int busyReplies)> busyReplied;
        // New reply bytes are waiting.
        std::function<void()> outputReady;
    };

    static constexpr std::uint16_t loaderVersionMajor = 1;
    static constexpr std::uint16_t loaderVersionMinor = 4;
    // The largest write the loader buffers; longer ones are refused at once.
    static constexpr std::uint32_t maxWriteLength = 16u << 20;

    // Replies are scheduled on the clock given (the emulation's by default).
    BootLoader(Flash& flash, std::uint32_t loadAddress, const Timing& timing, Faults& faults,
               emu::Clock& clock = emu::Clock::instance());
    BootLoader(const BootLoader&) = delete;
    BootLoader& operator=(const BootLoader&) = delete;

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    Mode mode() const;
    void setMode(Mode mode) { mode_ = mode; }
    // Power-up: the application runs when the flash holds a valid image. Decided when the
    // mode first matters, so that a probe nobody talks to (one of many on a bench that
    // every process simulates whole) costs no check of its image.
    void powerUp() { mode_.reset(); }
    bool connected() const { return connected_; }

    // Bytes from the host, in any pieces.
    void receive(const std::uint8_t* data, std::size_t size);
    // Reply bytes ready for the host, and taking them.
    std::size_t available() const { return output_.size(); }
    std::size_t takeReply(std::uint8_t* out, std::size_t maxBytes);
    std::vector<std::uint8_t> takeAll();
    void purgeOutput() { output_.clear(); }
    // Queues bytes as if the probe had sent them (tests of raw links).
    void inject(const std::vector<std::uint8_t>& bytes);
    // A power cycle: drops partial input, replies not yet sent and the session.
    void reset();
    // The Nth-verify fault counts from here.
    void restartFaultCounts() { verifyCount_ = 0; }

    const std::vector<CommandRecord>& commandLog() const { return log_; }
    std::size_t ignoredBytes() const { return ignoredBytes_; }
    // The get-info answer for the flash as it is now, and its decoding.
    std::array<std::uint8_t, loaderInfoReplySize> infoReply() const;
    LoaderInfo info() const;
    // Whether the image at the load address passes the loader's checks.
    bool imageValid() const;

private:
    void process();
    bool takeFrame();
    void execute(const CommandRecord& command, const std::vector<std::uint8_t>& data);
    void respond(std::uint8_t code, std::vector<std::uint8_t> reply, std::int64_t workNanos, bool busy);
    std::int64_t nanosFor(std::uint64_t bytes, std::int64_t bytesPerSecond) const;

    Flash& flash_;
    std::uint32_t loadAddress_;
    const Timing& timing_;
    Faults& faults_;
    emu::Clock& clock_;
    Hooks hooks_;
    mutable std::optional<Mode> mode_ = Mode::loader; // empty: decided at first use after power-up
    bool connected_ = false;

    std::deque<std::uint8_t> input_;
    std::deque<std::uint8_t> output_;
    // A write frame waiting for its data.
    bool collecting_ = false;
    CommandRecord pendingWrite_;
    std::vector<std::uint8_t> writeData_;

    std::vector<CommandRecord> log_;
    std::size_t ignoredBytes_ = 0;
    int verifyCount_ = 0;
    int busyReplies_ = 0;
    std::int64_t busyUntil_ = 0;
    // Scheduled replies check these: a reset or the loader's end makes them void.
    std::uint64_t epoch_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace sim
