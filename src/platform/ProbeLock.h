// The lock that makes a probe one program's at a time: whoever installs a probe (the
// window, for as long as it shows the probe's page; the console tool, for one command)
// holds it from the first connect to the last disconnect, across the loader's restart
// and the link's reopening, so that no other program opens the probe meanwhile.
//
// - It is non-blocking: taking it either succeeds at once or says who holds it.
// - It dies with its holder: a crashed or killed program leaves no lock behind.
// - A probe is one device for the whole computer, so its lock is too: every user,
//   session, service and environment meets the same one. On Linux it is a listening
//   socket in the abstract namespace, named after the probe; on Windows a mutex in the
//   global namespace, open to every user for taking and to nobody for changing.
// - Nothing planted in its place can let two programs install one probe: the name is
//   bound (or the mutex owned) by exactly one process at a time. At worst a squatter
//   holds the name, and installations refuse, naming it.
// - Who holds it is told by the system, not by the holder: the kernel's record of the
//   socket's owner (program, process id and user), and ProbeLock::holder() asks without
//   taking the lock (a coordinating parent can ask about a probe its worker holds).
// Qt-free, so the window, the installation sequence and the console tool share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace probelock {

struct ProbeHolder {
    std::string program;          // e.g. "quorvane-update"; empty when it could not be told
    std::uint32_t processId = 0;  // 0 when it could not be told
    std::string user;             // the account it runs as; empty when it could not be told

    // "quorvane-update (process 1234, user alice)", or "another program".
    std::string describe() const;
};

class ProbeLock {
public:
    enum class State {
        held,        // this object holds the lock
        busy,        // another holder has it: holder() says who, if it can tell
        unavailable, // no lock can be had here (problem() says why); nothing was locked
    };

    // Takes the lock of the probe named by key (its serial number; its device path when
    // it has none) in the scope of the devices served now (probeLockScope()), at once
    // or not at all.
    static ProbeLock tryTake(const std::string& key);
    // Who holds that lock now, without taking it; nothing when no one does.
    static std::optional<ProbeHolder> holder(const std::string& key);

    ProbeLock(ProbeLock&& other) noexcept;
    ProbeLock& operator=(ProbeLock&& other) noexcept;
    ~ProbeLock();

    State state() const { return state_; }
    bool held() const { return state_ == State::held; }
    // busy: who holds it.
    const ProbeHolder& heldBy() const { return heldBy_; }
    // unavailable: why.
    const std::string& problem() const { return problem_; }
    // Lets go now rather than at destruction.
    void release();

    struct Held; // what the system gives the holder, per system
    struct HeldDeleter {
        void operator()(Held* held) const;
    };

private:
    ProbeLock() = default;

    State state_ = State::unavailable;
    ProbeHolder heldBy_;
    std::string problem_;
    std::unique_ptr<Held, HeldDeleter> held_;
};

// The namespace in which keys name probes: empty for real USB, where a serial number
// names a probe for the whole system; a simulated bench names itself, so that benches
// that happen to use the same serial numbers never lock each other. The device
// provider in use says which (DeviceProvider::lockScope); always empty on Windows.
std::string probeLockScope();

// The name the lock of key in scope goes by: scope and key with every character but
// letters, digits, '-' and '_' written %XX, joined by a '.', cut and completed by a
// hash when long, so that it is a file name and a kernel object name on every system.
std::string probeLockName(const std::string& scope, const std::string& key);

// What the holder leaves for others where the system cannot tell them (Windows): its
// program name, process id and user on three lines.
std::string holderText(const ProbeHolder& holder);
// The holder back from that text; what cannot be read stays empty.
ProbeHolder parseHolderText(const std::string& text);
// This process as a holder.
ProbeHolder thisProgram();

} // namespace probelock
