// The usbfs server: the testbed, the ports, and the thread that runs the probes' time.
#include "sim/usbfs/UsbfsServer.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/usbfs/GObjectRef.h"
#include "sim/usbfs/UsbfsDevice.h"
#include "sim/usbfs/UsbfsPreload.h"
#include "sim/usbfs/UeventSockets.h"

namespace sim::usbfs {

Timing fastTiming()
{
    Timing timing;
    timing.usbBytesPerSecond = 0;
    timing.commandLatencyUs = 0;
    timing.eraseSectorUs = 0;
    timing.programBytesPerSecond = 0;
    timing.verifyBytesPerSecond = 0;
    timing.leaveDelayMs = 50;
    timing.reenumerateMs = 50;
    return timing;
}

class UsbfsServer::Impl {
public:
    Impl();
    ~Impl();

    struct Slot {
        Port port = 0;
        std::shared_ptr<Probe> probe;       // null: another maker's device or a replayed probe ...
        std::optional<ForeignSpec> foreign; // ... this one
        std::shared_ptr<replay::ReplayedProbe> replay; // ... or this one
        bool foreignAttached = false;
        unsigned foreignGeneration = 0;     // a new one at every arrival
        UsbFaults faults;
        UsbfsDevice* current = nullptr; // its appearance on the bus, while it has one
        bool published = false;         // ... and that appearance's node exists
    };

    // Work on the testbed, done without the lock: umockdev's worker thread, which
    // needs the lock to answer ioctls, may be needed to carry it out.
    struct Action {
        enum class Kind { add, remove, mode } kind = Kind::add;
        Slot* slot = nullptr;
        UsbfsDevice* device = nullptr;
        std::string devNode, sysPath, record;
        bool deny = false;
    };

    Slot& slot(Port port);
    // A new port: fill makes its device, under the server's lock; it arrives at once.
    Port plugSlot(const std::function<void(Slot&)>& fill, const UsbFaults& faults);
    NodeInfo info(const Slot& slot) const;
    // Under the lock: serves what the probes and the replays did to their presence.
    void settle();
    // Without the lock: carries out the testbed work queued so far.
    void perform();
    bool attachHandler(const Action& action, GError** error);
    // The testbed's work that sends uevents, under the lock of its uevent sockets.
    bool addDevice(const std::string& record, GError** error);
    void sendUevent(const std::string& sysPath, const char* action);
    void run();
    void modeAction(Slot& slot);
    // Under the lock: drops the departed appearances nobody can reach any more.
    void collect();
    bool attached(const Slot& slot) const
    {
        return slot.probe ? slot.probe->attached() : slot.replay ? slot.replay->present() : slot.foreignAttached;
    }
    unsigned generation(const Slot& slot) const
    {
        return slot.probe ? slot.probe->generation() : slot.replay ? slot.replay->generation() : slot.foreignGeneration;
    }
    // The port's probe or replayed probe; throws for any other.
    Slot& slotOf(Port port, bool replayed);

    ServerContext context;
    GObjectRef<UMockdevTestbed> testbed;
    std::string root;
    std::vector<std::unique_ptr<Slot>> slots;
    // Every appearance stays while a client may still need it: until it has left, the
    // testbed no longer serves its node, and its clients reaped what its departure failed.
    std::vector<std::unique_ptr<UsbfsDevice>> devices;
    // Device numbers go round as the kernel hands them out: the next free one after the
    // last, from 2 (1 is the root hub) to 127.
    int allocateDeviceNumber();
    int nextDevice = 2;
    std::deque<Action> actions;
    std::mutex testbedMutex;
    bool stopping = false;
    std::thread thread;
};

UsbfsServer::Impl::Impl()
{
    if (!preloadActive())
        throw std::runtime_error("the usbfs server needs umockdev's preload library (LD_PRELOAD=libumockdev-preload.so.0, "
                                 "see sim::usbfs::runUnderPreload); without it libusb would see this machine's devices");
    testbed = GObjectRef<UMockdevTestbed>::adopt(umockdev_testbed_new());
    gchar* dir = umockdev_testbed_get_root_dir(testbed.get());
    root = dir;
    g_free(dir);
    context.settle = [this] { settle(); };
    thread = std::thread([this] { run(); });
}

UsbfsServer::Impl::~Impl()
{
    {
        std::lock_guard lock(context.mutex);
        // The replays say how they ended while their nodes still stand.
        for (auto& s : slots)
            if (s->replay)
                s->replay->finish();
        stopping = true;
        context.changed.notify_all();
    }
    thread.join();
    {
        std::lock_guard lock(context.mutex);
        for (auto& device : devices)
            device->shutdown();
        actions.clear();
    }
    testbed.reset(); // removes the testbed's folder
    devices.clear();
    slots.clear();
}

UsbfsServer::Impl::Slot& UsbfsServer::Impl::slot(Port port)
{
    if (port < 1 || static_cast<std::size_t>(port) > slots.size())
        throw std::out_of_range("no probe was plugged into usbfs port " + std::to_string(port));
    return *slots[static_cast<std::size_t>(port - 1)];
}

UsbfsServer::Impl::Slot& UsbfsServer::Impl::slotOf(Port port, bool replayed)
{
    Slot& s = slot(port);
    if (replayed ? !s.replay : !s.probe)
        throw std::invalid_argument("usbfs port " + std::to_string(port) + " holds " +
                                    (s.probe    ? "a simulated probe"
                                     : s.replay ? "a probe replayed from a trace"
                                                : "another maker's device"));
    return s;
}

NodeInfo UsbfsServer::Impl::info(const Slot& s) const
{
    NodeInfo node;
    node.bus = busNumber;
    if (s.current && s.published && !s.current->gone()) {
        node.present = true;
        node.device = s.current->deviceNumber();
        node.devNode = s.current->devNode();
        node.sysPath = s.current->sysPath();
    }
    return node;
}

void UsbfsServer::Impl::settle()
{
    for (auto& s : slots) {
        if (s->current && (!attached(*s) || s->current->generation() != generation(*s))) {
            s->current->leave();
            Action action{Action::Kind::remove, s.get(), s->current, s->current->devNode(), s->current->sysPath(), {}, false};
            actions.push_back(std::move(action));
            s->current = nullptr;
            s->published = false;
        }
        if (!s->current && attached(*s)) {
            if (s->probe)
                devices.push_back(std::make_unique<UsbfsDevice>(context, s->probe, s->faults, s->port,
                                                                allocateDeviceNumber()));
            else if (s->replay)
                devices.push_back(std::make_unique<UsbfsDevice>(context, s->replay, s->faults, s->port,
                                                                allocateDeviceNumber()));
            else
                devices.push_back(std::make_unique<UsbfsDevice>(context, *s->foreign, s->foreignGeneration, s->faults,
                                                                s->port, allocateDeviceNumber()));
            s->current = devices.back().get();
            actions.push_back(Action{Action::Kind::add, s.get(), s->current, s->current->devNode(),
                                     s->current->sysPath(), s->current->record(), s->faults.permissionDenied});
        }
    }
    context.changed.notify_all();
}

int UsbfsServer::Impl::allocateDeviceNumber()
{
    constexpr int first = 2;
    constexpr int last = 127;
    for (int tried = first; tried <= last; ++tried, ++nextDevice) {
        if (nextDevice > last)
            nextDevice = first;
        const bool used = std::any_of(devices.begin(), devices.end(), [this](const auto& device) {
            return !device->gone() && device->deviceNumber() == nextDevice;
        });
        if (!used)
            return nextDevice++;
    }
    throw std::runtime_error("usbfs server: more than 126 devices on the bus");
}

void UsbfsServer::Impl::modeAction(Slot& s)
{
    if (s.current && s.published)
        actions.push_back(Action{Action::Kind::mode, &s, s.current, s.current->devNode(), {}, {},
                                 s.faults.permissionDenied});
}

void UsbfsServer::Impl::collect()
{
    // A device's callbacks run under the lock; once it is dropped they find it gone.
    const emu::Clock::Nanos now = context.clock.now();
    std::erase_if(devices, [now](const auto& device) { return device->retirable(now); });
}

namespace {

std::string replayedPresence(UsbfsServer::Port port)
{
    return "usbfs port " + std::to_string(port) + " holds a replayed probe: it leaves and comes back as its trace says";
}

// Held while the testbed sends a uevent: a process binding its uevent socket meanwhile
// may move another's aside, which would then miss it (UeventSockets.h).
class UeventLock {
public:
    explicit UeventLock(const std::string& root)
        : fd_(::open((root + "/" + ueventLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~UeventLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UeventLock(const UeventLock&) = delete;
    UeventLock& operator=(const UeventLock&) = delete;

private:
    int fd_;
};

} // namespace

bool UsbfsServer::Impl::addDevice(const std::string& record, GError** error)
{
    const UeventLock lock(root); // adding sends "add"
    return umockdev_testbed_add_from_string(testbed.get(), record.c_str(), error);
}

void UsbfsServer::Impl::sendUevent(const std::string& sysPath, const char* action)
{
    const UeventLock lock(root);
    umockdev_testbed_uevent(testbed.get(), sysPath.c_str(), action);
}

bool UsbfsServer::Impl::attachHandler(const Action& action, GError** error)
{
    {
        std::lock_guard lock(context.mutex);
        action.device->awaitHandshake();
    }
    if (!umockdev_testbed_attach_ioctl(testbed.get(), action.devNode.c_str(), action.device->handler(), error))
        return false;
    // umockdev listens at once but accepts on its own thread, from a moment later; a
    // detach before then (a device that leaves at once on a busy machine) would leave
    // the listener open for good. The server connects first and waits until the
    // handler has seen it: from then on a detach stops the listener. Nobody else can
    // know the node yet, so the first connection is the server's.
    const std::string path = root + "/ioctl" + action.devNode;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::unique_lock lock(context.mutex);
        if (!context.changed.wait_for(lock, std::chrono::seconds(10), [&] { return action.device->handshakeSeen(); }))
            std::fprintf(stderr, "usbfs server: %s is not accepting clients\n", action.devNode.c_str());
    }
    if (fd >= 0)
        ::close(fd);
    return true;
}

void UsbfsServer::Impl::perform()
{
    std::lock_guard serial(testbedMutex);
    for (;;) {
        Action action;
        {
            std::lock_guard lock(context.mutex);
            collect();
            if (actions.empty() || stopping)
                return;
            action = std::move(actions.front());
            actions.pop_front();
        }
        const std::string node = root + action.devNode;
        GError* error = nullptr;
        switch (action.kind) {
        case Action::Kind::add:
            // The handler first, so that nobody finds the node without it.
            if (!attachHandler(action, &error) || !addDevice(action.record, &error)) {
                std::fprintf(stderr, "usbfs server: cannot add %s: %s\n", action.devNode.c_str(),
                             error ? error->message : "?");
                g_clear_error(&error);
            }
            // What udev gives a USB device node; the permission fault takes everything.
            ::chmod(node.c_str(), action.deny ? 0 : 0664);
            break;
        case Action::Kind::remove:
            sendUevent(action.sysPath, "remove");
            umockdev_testbed_remove_device(testbed.get(), action.sysPath.c_str());
            // The node's listening socket goes with it (a client that still holds the
            // node open keeps its connection); every arrival has a node of its own, so
            // keeping them would cost a descriptor per arrival.
            if (!umockdev_testbed_detach_ioctl(testbed.get(), action.devNode.c_str(), &error)) {
                std::fprintf(stderr, "usbfs server: cannot detach %s: %s\n", action.devNode.c_str(),
                             error ? error->message : "?");
                g_clear_error(&error);
            }
            break;
        case Action::Kind::mode: ::chmod(node.c_str(), action.deny ? 0 : 0664); break;
        }
        std::lock_guard lock(context.mutex);
        if (action.kind == Action::Kind::add && action.slot->current == action.device)
            action.slot->published = true;
        if (action.kind == Action::Kind::remove)
            action.device->markDetached();
        context.changed.notify_all();
    }
}

// The server's thread: runs the probes' scheduled events, answers reaps whose wait is
// over, and carries out the testbed work those cause.
void UsbfsServer::Impl::run()
{
    std::unique_lock lock(context.mutex);
    while (!stopping) {
        context.clock.runDue();
        settle();
        collect();
        if (!actions.empty()) {
            lock.unlock();
            perform();
            lock.lock();
            continue;
        }
        emu::Clock::Nanos next = context.clock.nextEventTime();
        const emu::Clock::Nanos now = context.clock.now();
        for (auto& device : devices) {
            const emu::Clock::Nanos reap = device->expireReaps(now);
            if (reap >= 0 && (next < 0 || reap < next))
                next = reap;
        }
        if (next < 0)
            context.changed.wait(lock);
        else if (next > now)
            context.changed.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
}

// --- the public face ----------------------------------------------------------------

UsbfsServer::UsbfsServer() : impl_(std::make_unique<Impl>()) {}

UsbfsServer::~UsbfsServer() = default;

UsbfsServer::Port UsbfsServer::Impl::plugSlot(const std::function<void(Slot&)>& fill, const UsbFaults& faults)
{
    Port port = 0;
    {
        std::lock_guard lock(context.mutex);
        auto s = std::make_unique<Slot>();
        port = static_cast<Port>(slots.size() + 1);
        s->port = port;
        s->faults = faults;
        fill(*s);
        slots.push_back(std::move(s));
        settle();
    }
    perform();
    return port;
}

UsbfsServer::Port UsbfsServer::plug(const ProbeSpec& spec, const UsbFaults& faults)
{
    return impl_->plugSlot(
        [&](Impl::Slot& s) {
            s.probe = std::make_shared<Probe>(spec, impl_->context.clock);
            s.probe->plug();
        },
        faults);
}

UsbfsServer::Port UsbfsServer::plugReplay(replay::RecordedProbe recorded, const std::string& traceName,
                                          replay::Reporter report, const UsbFaults& faults)
{
    return impl_->plugSlot(
        [&](Impl::Slot& s) {
            // Its presence is served as a probe's is: by the settle that follows whatever
            // ran it (an ioctl, the clock's events on the server's thread, withReplay).
            s.replay = std::make_shared<replay::ReplayedProbe>(std::move(recorded), traceName, impl_->context.clock,
                                                               std::move(report));
        },
        faults);
}

void UsbfsServer::withReplay(Port port, const std::function<void(replay::ReplayedProbe&)>& fn)
{
    {
        std::lock_guard lock(impl_->context.mutex);
        fn(*impl_->slotOf(port, true).replay);
        impl_->settle();
    }
    impl_->perform();
}

UsbfsServer::Port UsbfsServer::plugForeign(const ForeignSpec& spec, const UsbFaults& faults)
{
    return impl_->plugSlot(
        [&](Impl::Slot& s) {
            s.foreign = spec;
            s.foreignAttached = true;
        },
        faults);
}

void UsbfsServer::unplug(Port port)
{
    {
        std::lock_guard lock(impl_->context.mutex);
        Impl::Slot& s = impl_->slot(port);
        if (s.replay)
            throw std::invalid_argument(replayedPresence(port));
        if (s.probe)
            s.probe->unplug();
        else
            s.foreignAttached = false;
        impl_->settle();
    }
    impl_->perform();
}

void UsbfsServer::replug(Port port)
{
    {
        std::lock_guard lock(impl_->context.mutex);
        Impl::Slot& s = impl_->slot(port);
        if (s.replay)
            throw std::invalid_argument(replayedPresence(port));
        if (s.probe) {
            s.probe->unplug();
            s.probe->plug();
        } else {
            s.foreignAttached = true;
            ++s.foreignGeneration;
        }
        impl_->settle();
    }
    impl_->perform();
}

void UsbfsServer::setUsbFaults(Port port, const UsbFaults& faults)
{
    {
        std::lock_guard lock(impl_->context.mutex);
        Impl::Slot& s = impl_->slot(port);
        s.faults = faults;
        impl_->modeAction(s);
    }
    impl_->perform();
}

void UsbfsServer::withProbe(Port port, const std::function<void(Probe&)>& fn)
{
    {
        std::lock_guard lock(impl_->context.mutex);
        fn(*impl_->slotOf(port, false).probe);
        impl_->settle();
    }
    impl_->perform();
}

void UsbfsServer::flush()
{
    // The probes queue their departures under the lock before any client hears of them,
    // and perform() waits for the one the server's thread may be carrying out.
    impl_->perform();
}

NodeInfo UsbfsServer::node(Port port) const
{
    std::lock_guard lock(impl_->context.mutex);
    return impl_->info(impl_->slot(port));
}

bool UsbfsServer::waitForNode(Port port, const std::function<bool(const NodeInfo&)>& predicate,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->context.mutex);
    const Impl::Slot& s = impl_->slot(port);
    return impl_->context.changed.wait_for(lock, timeout, [&] { return predicate(impl_->info(s)); });
}

UsbfsCounters UsbfsServer::counters() const
{
    std::lock_guard lock(impl_->context.mutex);
    return impl_->context.counters;
}

void UsbfsServer::resetCounters()
{
    std::lock_guard lock(impl_->context.mutex);
    impl_->context.counters = {};
    impl_->context.nodeCounters.clear();
}

NodeCounters UsbfsServer::nodeCounters(Port port) const
{
    std::lock_guard lock(impl_->context.mutex);
    impl_->slot(port);
    return impl_->context.nodeCounters[port];
}

std::size_t UsbfsServer::appearancesKept() const
{
    std::lock_guard lock(impl_->context.mutex);
    return impl_->devices.size();
}

std::string UsbfsServer::rootDir() const
{
    return impl_->root;
}

} // namespace sim::usbfs
