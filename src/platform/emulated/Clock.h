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
    // Blocks until deadline (steady time) or until it has handled something that may
    // end a wait, whichever comes first; may return early, must not spin. A deadline
    // that has passed asks only for what is ready now.
    using EventHandler = std::function<void(Nanos deadline)>;

    static constexpr Nanos nanosPerMilli = 1'000'000;
    static constexpr std::int64_t counterFrequency = 10'000'000; // 100 ns per count
    // A wait that Windows would never end (INFINITE, or a request nothing finishes)
    // gives up after this much clock time, so a test fails instead of hanging; in
    // virtual time it costs nothing.
    static constexpr Nanos neverNanos = 3'600'000 * nanosPerMilli;

    enum class Mode { steady, virtualTime };

    // The emulation's clock. It lives as long as the process (it is never destroyed);
    // the device backend clears its events and hook when the program's devices end.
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

    // The hook of a provider whose devices answer from outside this queue (real USB):
    // steady-time waits run it instead of sleeping. Empty: none.
    void setEventHandler(EventHandler handler) { eventHandler_ = std::move(handler); }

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
    // Like runUntil without a deadline, for the simulation's own blocking calls: runs
    // events until done() holds. Returns false when nothing is scheduled any more and
    // done() still fails, since in the single-threaded simulation nothing else could
    // ever make it true.
    bool runUntilDone(const std::function<bool()>& done);
    // Runs the events whose time has come without moving time.
    void runDue();
    // Lets the devices catch up without waiting: what the provider has ready, then
    // the due events.
    void catchUp();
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
    EventHandler eventHandler_;
};

} // namespace emu
