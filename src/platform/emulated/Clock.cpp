// The emulation's clock and its event queue.
#include "platform/emulated/Clock.h"

#include <chrono>
#include <thread>

namespace emu {

namespace {
Clock::Nanos steadyNow()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

Clock& Clock::instance()
{
    // Made on first use and never destroyed, so that no object ending at exit (a
    // probe cancelling its timer, a transfer giving up) can outlive it. What it holds
    // is emptied by the program's device backend as it ends.
    static Clock* const clock = new Clock;
    return *clock;
}

void Clock::useVirtualTime(Nanos startNanos)
{
    mode_ = Mode::virtualTime;
    virtualNow_ = startNanos;
}

void Clock::useSteadyTime()
{
    mode_ = Mode::steady;
}

Clock::Nanos Clock::now() const
{
    return mode_ == Mode::virtualTime ? virtualNow_ : steadyNow();
}

Clock::EventId Clock::schedule(Nanos atNanos, std::function<void()> action)
{
    const EventId id = nextId_++;
    events_.emplace(std::make_pair(atNanos, id), std::move(action));
    return id;
}

bool Clock::cancel(EventId id)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->first.second == id) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

void Clock::clearEvents()
{
    events_.clear();
}

bool Clock::fireNextDue()
{
    if (events_.empty() || events_.begin()->first.first > now())
        return false;
    // Take the action out first: it may schedule or cancel other events.
    auto node = events_.extract(events_.begin());
    node.mapped()();
    return true;
}

void Clock::runDue()
{
    while (fireNextDue()) {
    }
}

void Clock::catchUp()
{
    if (mode_ == Mode::steady && eventHandler_)
        eventHandler_(steadyNow());
    runDue();
}

void Clock::advanceTo(Nanos t)
{
    if (mode_ == Mode::virtualTime) {
        if (t > virtualNow_)
            virtualNow_ = t;
        return;
    }
    if (eventHandler_) {
        // The provider blocks in its own event handling; it may come back early with
        // a completion, which the caller's loop then checks.
        eventHandler_(t);
        return;
    }
    const Nanos wait = t - steadyNow();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

bool Clock::runUntil(Nanos deadline, const std::function<bool()>& done)
{
    catchUp();
    for (;;) {
        if (done && done())
            return true;
        if (now() >= deadline)
            return false;
        Nanos next = deadline;
        if (!events_.empty() && events_.begin()->first.first < next)
            next = events_.begin()->first.first;
        advanceTo(next);
        runDue();
    }
}

bool Clock::runUntilDone(const std::function<bool()>& done)
{
    catchUp();
    for (;;) {
        if (done())
            return true;
        const bool outsideEvents = mode_ == Mode::steady && eventHandler_;
        if (events_.empty() && !outsideEvents)
            return false;
        // With a provider's events to wait for, wake now and then to look at the queue.
        advanceTo(events_.empty() ? steadyNow() + 1000 * nanosPerMilli : events_.begin()->first.first);
        runDue();
    }
}

void Clock::sleepFor(Nanos duration)
{
    runUntil(now() + duration, nullptr);
}

} // namespace emu
