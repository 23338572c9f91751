// The emulation's one clock: the steady clock in the program, virtual time in tests.
// Simulated devices schedule their reactions on it; waits run those events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace emu {

class Clock {
public:
    using Nanos = std::int64_t;
    using EventId = std::uint64_t;

    static constexpr Nanos nanosPerMilli = 1'000'000;
    static constexpr std::int64_t counterFrequency = 10'000'000; // 100 ns per count

    enum class Mode { steady, virtualTime };

    static Clock& instance();
    // A clock of its own, for devices served on a thread of their own (under their
    // own lock) while the emulation's clock serves the caller.
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Virtual time starts at startNanos and moves only when something waits.
    void useVirtualTime(Nanos startNanos = 3'600'000 * nanosPerMilli);
    // Follows the host's steady clock (the program).
    void useSteadyTime();
    Mode mode() const { return mode_; }

    Nanos now() const;

    // Runs action once the clock reaches atNanos (during a wait, a sleep or runDue).
    EventId schedule(Nanos atNanos, std::function<void()> action);
    EventId scheduleAfter(Nanos delay, std::function<void()> action) { return schedule(now() + delay, std::move(action)); }
    bool cancel(EventId id);
    std::size_t pendingEvents() const { return events_.size(); }
    // Time of the earliest scheduled event, or -1 when none is scheduled.
    Nanos nextEventTime() const { return events_.empty() ? -1 : events_.begin()->first.first; }

    // Runs due events, moving time on to each next event, until done() holds or the
    // deadline is reached. Returns done() at the end. Virtual time jumps; steady time sleeps.
    bool runUntil(Nanos deadline, const std::function<bool()>& done);
    void sleepFor(Nanos duration);
    // Like runUntil without a deadline: runs events until done() holds. Returns false
    // when nothing is scheduled any more and done() still fails, since in this
    // single-threaded simulation nothing else could ever make it true.
    bool runUntilDone(const std::function<bool()>& done);
    // Runs the events whose time has come without moving time.
    void runDue();
    // Drops every scheduled event (a test fixture starting afresh).
    void clearEvents();

private:
    void advanceTo(Nanos t);
    bool fireNextDue();

    Mode mode_ = Mode::steady;
    Nanos virtualNow_ = 0;
    EventId nextId_ = 1;
    // Ordered by time, then by scheduling order, so equal times fire first-come first-served.
    std::map<std::pair<Nanos, EventId>, std::function<void()>> events_;
};

} // namespace emu
