// One appearance of a served device on the emulated bus, from its arrival to its
// departure: the usbfs node's ioctls, the clients that opened it and their URBs. The
// device is a simulated probe, another maker's device, or a probe replayed from a trace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/linux/UsbPort.h"
#include "sim/Probe.h"
#include "sim/replay/ReplayedProbe.h"
#include "sim/usbfs/GObjectRef.h"
#include "sim/usbfs/UsbDescriptors.h"
#include "sim/usbfs/UsbfsServer.h"

namespace sim::usbfs {

// What the server shares with its devices. umockdev calls the devices on its worker
// thread; the test and the server's own thread reach the same probes: one lock for all.
struct ServerContext {
    std::mutex mutex;
    std::condition_variable changed; // the schedule or the presence of a device changed
    emu::Clock clock;                // steady time: the probes' and the held reaps'
    UsbfsCounters counters;
    std::map<int, NodeCounters> nodeCounters; // by port
    std::uint64_t lastReplayTag = 0; // what replayed probes know each URB by: never twice
    // Under the lock, after a device acted on a probe: serves the presence changes the
    // probe made (it left the bus, came back) and wakes the server's thread.
    std::function<void()> settle;
};

class UsbfsDevice {
public:
    // A probe's appearance.
    UsbfsDevice(ServerContext& context, std::shared_ptr<Probe> probe, UsbFaults& faults, int port, int device);
    // Another maker's device: endpoint 0 only, from its descriptors.
    UsbfsDevice(ServerContext& context, const ForeignSpec& spec, unsigned generation, UsbFaults& faults, int port,
                int device);
    // The appearance on the bus now of a probe replayed from a trace: the recorded
    // descriptors; its bulk URBs and the control URBs that are not standard requests
    // go to the replay, the standard ones are answered from the descriptors.
    UsbfsDevice(ServerContext& context, std::shared_ptr<replay::ReplayedProbe> replay, UsbFaults& faults, int port,
                int device);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    unsigned generation() const { return generation_; }
    int deviceNumber() const { return device_; }
    const std::string& devNode() const { return devNode_; }
    const std::string& sysPath() const { return sysPath_; }
    const UsbDescriptors& descriptors() const { return descriptors_; }
    UMockdevIoctlBase* handler() const { return handler_.get(); }
    // umockdev's record of the device: sysfs attributes, udev properties, the node.
    std::string record() const;

    // The rest runs under the context's lock.
    bool gone() const { return gone_; }
    // The server's own first connection to the node is on its way: not a client's open.
    void awaitHandshake() { gate_->handshake = Gate::Handshake::awaited; }
    // ... and the handler has seen it: it accepts clients.
    bool handshakeSeen() const { return gate_->handshake == Gate::Handshake::seen; }
    // The testbed no longer serves the node: nobody can open it any more.
    void markDetached() { detached_ = true; }
    // Gone and detached, and its clients reaped every URB its departure failed (or had
    // long enough to): from now on ENODEV is all a client that still holds the node can
    // get, which the handler answers without the device, so the server drops it.
    bool retirable(emu::Clock::Nanos now) const;
    // The device left the bus: URBs in flight fail with -ENODEV, later calls get ENODEV.
    void leave();
    // The server is going: nothing waits any more, nothing is called back.
    void shutdown();
    // Held reaps whose time is up are answered EAGAIN; returns the next such time, or -1.
    emu::Clock::Nanos expireReaps(emu::Clock::Nanos now);

private:
    struct Urb {
        std::uint64_t address = 0; // where the client keeps it
        GObjectRef<UMockdevIoctlData> urb;
        GObjectRef<UMockdevIoctlData> buffer;
        std::uint8_t type = 0;
        std::uint8_t endpoint = 0;
        std::uint32_t flags = 0;
        std::size_t length = 0;
        std::shared_ptr<emu::Transfer> transfer;
        bool done = false;
        // A replayed probe's: what the replay knows it by (0: not the replay's); the
        // answer libusb is to end itself (its own time-out) by discarding the URB; and
        // whether it asked the replay for it back.
        std::uint64_t replayTag = 0;
        std::optional<usbhost::UsbOutcome> parked;
        bool discarding = false;
    };
    struct Client {
        GObjectRef<UMockdevIoctlClient> client;
        std::vector<std::unique_ptr<Urb>> urbs; // submitted and not reaped
        std::deque<Urb*> completed;             // in the order they finished
        GObjectRef<UMockdevIoctlData> heldTarget; // a reap waiting: where the URB pointer goes
        emu::Clock::Nanos heldUntil = 0;
        int emptyReaps = 0;          // answered without a URB since the last one finished
        bool answerNextReap = false; // a URB was just handed over: libusb looks for more
    };

    // What the handler's callbacks reach the device through; the handler owns it.
    struct Gate {
        enum class Handshake { none, awaited, seen };
        ServerContext* context;
        UsbfsDevice* device; // null once the server dropped the device
        int port;
        Handshake handshake = Handshake::none;
    };
    static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer gate);
    static void onVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer gate);
    static void onConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer gate);
    void connectSignals();
    void handle(UMockdevIoctlClient* client);
    void vanished(UMockdevIoctlClient* client);
    Client& clientFor(UMockdevIoctlClient* client);

    // The ioctls. Each answers the client (or holds it, for reaps).
    void submitUrb(Client& client, UMockdevIoctlData* arg);
    void reapUrb(Client& client, UMockdevIoctlData* arg, bool wait);
    void discardUrb(Client& client, UMockdevIoctlData* arg);
    void syncControl(Client& client, UMockdevIoctlData* arg);
    void claimInterface(Client& client, UMockdevIoctlData* arg, unsigned long request);
    void otherIoctl(Client& client, UMockdevIoctlData* arg, unsigned long request);

    void submitControl(Client& client, Urb& urb);
    void submitBulkIn(Client& client, Urb& urb);
    void submitBulkOut(Client& client, Urb& urb);
    // Hands the URB to the replay: 0, or the errno SUBMITURB fails with.
    int submitReplayed(Urb& urb);
    void replayAnswered(std::uint64_t tag, const usbhost::UsbOutcome& outcome);
    // Finishes the URB with the bytes the outcome moved (an OUT's count alone).
    void finishReplayed(Client& client, Urb& urb, int status, const usbhost::UsbOutcome& outcome);
    // A control request: the IN data (cut to wLength), or nothing for a stall. None of
    // the requests served takes OUT data.
    std::optional<std::vector<std::uint8_t>> control(const std::uint8_t* setup);
    std::optional<std::vector<std::uint8_t>> vendorRequest(const std::uint8_t* setup);
    void inFinished(Client& client, Urb& urb, const emu::Transfer& transfer);
    void finish(Client& client, Urb& urb, int status, const std::uint8_t* bytes, std::size_t count);
    void cancel(Urb& urb);
    void deliver(Client& client);
    bool holding(const Client& client) const { return static_cast<bool>(client.heldTarget); }
    bool knownEndpoint(std::uint32_t endpoint) const;
    bool bulkEndpoint(std::uint8_t endpoint) const;
    void answerHeld(Client& client, long result, int error);
    void releaseClaim(Client& client);

    ServerContext& context_;
    std::shared_ptr<Probe> probe_; // null for another maker's device and a replayed one
    std::shared_ptr<replay::ReplayedProbe> replay_;
    UsbFaults& faults_;
    unsigned generation_;
    int port_;
    int device_;
    std::string devNode_;
    std::string sysPath_;
    UsbDescriptors descriptors_;
    GObjectRef<UMockdevIoctlBase> handler_;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;
    Client* claimedBy_ = nullptr;
    std::optional<std::string> kernelDriver_; // bound to the interface while set
    std::vector<std::uint8_t> bulkEndpoints_{bulkInEndpoint, bulkOutEndpoint};
    Gate* gate_ = nullptr;
    emu::Clock::Nanos leftAt_ = 0;
    bool detached_ = false;
    bool gone_ = false;
    bool shutDown_ = false;
    // What the replay's answers, which may come after the device was dropped, look for.
    std::shared_ptr<UsbfsDevice*> alive_ = std::make_shared<UsbfsDevice*>(this);
};

} // namespace sim::usbfs
