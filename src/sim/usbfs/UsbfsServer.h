// Serves simulated probes to the real libusb-1.0 as usbfs device nodes of a umockdev
// testbed, so code that talks to USB through libusb runs as it would on the kernel.
//
// A test or benchmark program (Linux only) uses it like this:
//
//   int main(int argc, char** argv) {
//       sim::usbfs::runUnderPreload(argc, argv);   // sim/usbfs/UsbfsPreload.h
//       sim::usbfs::honourFileModes();             // root too gets EACCES from a mode-0000 node
//       ...
//   }
//   sim::usbfs::UsbfsServer server;                // before the first libusb_init
//   auto port = server.plug({.productId = 16, .serial = "0412ABCD",
//                            .timing = sim::usbfs::fastTiming()});
//   libusb_init(&ctx); ... libusb lists the probe at server.node(port).device on bus 3 ...
//   server.withProbe(port, [](sim::Probe& p) { p.faults().silent = true; });
//   server.setUsbFaults(port, {.stallIn = -1});    // every bulk IN URB fails with -EPIPE
//   server.unplug(port);                           // pending URBs fail with -ENODEV
//   server.counters().submitUrb;                   // usbfs calls, by kind
//   auto cam = server.plugForeign({.vendorId = 0x046d, .productId = 0x0825});
//   server.nodeCounters(cam).opens;                // what anybody did to its node
//   auto probes = sim::replay::readReplayTrace("granite.jsonl", "", error);
//   auto replayed = server.plugReplay(std::move(probes->front()), "granite.jsonl",
//                                     [](const std::string& line) { ... });
//   server.withReplay(replayed, [](sim::replay::ReplayedProbe& r) { r.verdict(); });
//   libusb_exit(ctx);                              // before the server goes
//
// One server per process at a time: the testbed lives in a temporary folder that the
// preload finds through the environment, and the destructor removes it (after each
// replayed probe has said how its replay ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Probe.h"
#include "sim/ProbeSpec.h"
#include "sim/replay/ReplayedProbe.h"

namespace sim::usbfs {

// Descriptor damage a device can be served with (from its next arrival on the bus on).
enum class DescriptorFault {
    none,
    truncatedDevice,        // the device descriptor is cut to 10 of its 18 bytes
    truncatedConfiguration, // wTotalLength claims more bytes than the configuration has
    zeroLengthDescriptor,   // the first endpoint descriptor says bLength 0
    missingEndpoint,        // the interface claims two endpoints and carries one
    badStringDescriptors,   // string descriptors with an odd bLength that overruns the data
};

// Faults of the USB device around the probe, beyond the probe's own (sim/ProbeSpec.h).
// Counts: the next N URBs on that endpoint; -1: every one; 0: none.
struct UsbFaults {
    int stallIn = 0;               // bulk IN URBs fail with -EPIPE (a halted endpoint)
    int stallOut = 0;              // bulk OUT URBs fail with -EPIPE, their bytes undelivered
    bool neverAnswerIn = false;    // bulk IN URBs stay pending until discarded
    int zeroLengthIn = 0;          // bulk IN URBs complete at once with a zero-length packet
    int oversizedIn = 0;           // bulk IN URBs that get data babble: full buffer, -EOVERFLOW
    bool permissionDenied = false; // the node has mode 0000: opening it fails with EACCES
    // A kernel driver bound to the interface (e.g. "ftdi_sio"): claiming fails with
    // EBUSY until it is detached; GETDRIVER names it.
    std::optional<std::string> kernelDriver;
    DescriptorFault descriptors = DescriptorFault::none;
    // The serial number's string descriptor as served, byte for byte (bLength included),
    // instead of one made from the probe's serial.
    std::optional<std::vector<std::uint8_t>> serialDescriptor;
    // Control URBs on endpoint 0 stay pending until discarded (a device that hangs on
    // every request); the synchronous control ioctl times out.
    bool neverAnswerControl = false;
    // sysfs has no manufacturer, product and serial attributes, as when the kernel could
    // not read the strings at enumeration (from the next arrival on).
    bool noStringAttributes = false;
    // GET_DESCRIPTOR of the serial number's string stalls (a count, as above).
    int serialStringFailures = 0;
};

// A device of another maker, of the kind a desk has besides probes (a keyboard, a
// webcam, a phone): one configuration with one interface of the given class and an
// interrupt IN endpoint, answering the standard requests on endpoint 0 from its
// descriptors. Nothing on it is a probe's.
struct ForeignSpec {
    std::uint16_t vendorId = 0x1d6b;
    std::uint16_t productId = 0x0104;
    std::uint8_t interfaceClass = 0x03; // HID
    std::string manufacturer = "Other Maker";
    std::string product = "USB Keyboard";
    std::string serial = "OTHER0001"; // empty: none
};

// usbfs ioctl calls the served devices answered, by kind.
struct UsbfsCounters {
    std::uint64_t submitUrb = 0;      // USBDEVFS_SUBMITURB ...
    std::uint64_t controlUrbs = 0;    // ... of which control transfers
    std::uint64_t bulkOutUrbs = 0;    // ... bulk OUT
    std::uint64_t bulkInUrbs = 0;     // ... bulk IN
    std::uint64_t reapUrb = 0;        // USBDEVFS_REAPURB (blocking)
    std::uint64_t reapUrbNoDelay = 0; // USBDEVFS_REAPURBNDELAY ...
    std::uint64_t reapEmpty = 0;      // ... of which answered EAGAIN (nothing finished)
    std::uint64_t discardUrb = 0;     // USBDEVFS_DISCARDURB
    std::uint64_t control = 0;        // synchronous USBDEVFS_CONTROL
    std::uint64_t claimRelease = 0;   // CLAIMINTERFACE, RELEASEINTERFACE, DISCONNECT_CLAIM, IOCTL
    std::uint64_t other = 0;          // GET_CAPABILITIES, GETDRIVER, CLEAR_HALT, RESET, unknown ...
    std::uint64_t total() const
    {
        return submitUrb + reapUrb + reapUrbNoDelay + discardUrb + control + claimRelease + other;
    }
};

// What clients did to one port's device nodes, over every appearance of it.
struct NodeCounters {
    std::uint64_t opens = 0;           // the node opened (a usbfs client connected)
    std::uint64_t ioctls = 0;          // every ioctl on it, reaps included
    std::uint64_t controlRequests = 0; // control URBs and synchronous control transfers
};

// Where a probe sits on the emulated bus right now.
struct NodeInfo {
    bool present = false;  // listed in sysfs with a device node
    int bus = 0;
    int device = 0;        // a new number at every arrival
    std::string devNode;   // "/dev/bus/usb/003/002"
    std::string sysPath;   // "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1"
};

// Timing for tests: every rate and latency instant; a probe that restarts by leaving
// the bus leaves 50 ms after its busy reply (time for the host to read that reply over
// libusb on a loaded machine) and is back 50 ms later; the FTDI latency timer as the
// chip has it at power-up.
Timing fastTiming();

class UsbfsServer {
public:
    static constexpr int busNumber = 3;
    using Port = int; // 1-based, one per plugged probe, stable across re-enumeration

    // Creates the testbed. Throws std::runtime_error when the process does not run
    // under umockdev's preload (libusb would see the host's real devices).
    UsbfsServer();
    ~UsbfsServer();
    UsbfsServer(const UsbfsServer&) = delete;
    UsbfsServer& operator=(const UsbfsServer&) = delete;

    // Plugs a new probe into the next port (it powers up: valid firmware runs the
    // application). Returns once its node exists.
    Port plug(const ProbeSpec& spec, const UsbFaults& faults = {});
    // Pulls the cable: pending URBs fail with -ENODEV, later calls on open handles get
    // ENODEV, a "remove" uevent is sent and the node disappears. Returns once it has.
    void unplug(Port port);
    // Plugs a known probe in again (a power cycle).
    void replug(Port port);
    // Plugs a device of another maker into the next port; unplug and replug take its
    // port as they take a probe's. setUsbFaults acts on it too (its URB faults do not
    // apply: it has no bulk endpoints).
    Port plugForeign(const ForeignSpec& spec, const UsbFaults& faults = {});
    // Plugs a probe replayed from a trace into the next port: its node has the recorded
    // device descriptor and configurations byte for byte, the recorded ids and strings
    // in sysfs and as string descriptors, and the server's own bus, port and device
    // numbers (the replay does not compare them). The standard control requests are
    // answered from the descriptors (they are the listing's, which the replay may
    // skip); every bulk URB and every other control URB goes to the replay, on the
    // server's clock and under its lock, and ends with the status the kernel gives the
    // recorded outcome; one the replay refuses fails SUBMITURB (ENODEV for a probe no
    // longer there, which a divergence makes it). The node follows the replay's
    // presence: gone as an unplugged probe's when it leaves, a new node at a new device
    // number when it comes back. report gets the replay's lines (its divergence when it
    // happens, its verdict when the server goes), under the server's lock on whichever
    // thread the replay runs: it must not call the server. Of the faults, the bulk URBs'
    // and the damaged descriptors do not apply to it; the rest do (neverAnswerControl to
    // the standard requests). unplug and replug refuse its port: the trace decides its
    // presence.
    Port plugReplay(replay::RecordedProbe recorded, const std::string& traceName, replay::Reporter report,
                    const UsbFaults& faults = {});
    // Runs fn on the port's replayed probe under the server's lock, as withProbe does.
    void withReplay(Port port, const std::function<void(replay::ReplayedProbe&)>& fn);

    // URB faults act at once; the permission fault at once on the node's mode; the
    // descriptor faults from the next arrival on.
    void setUsbFaults(Port port, const UsbFaults& faults);

    // Runs fn on the port's simulated probe under the server's lock (the probe lives on
    // the server's own clock and thread). Presence changes fn causes are served after.
    // fn must not call the server.
    void withProbe(Port port, const std::function<void(Probe&)>& fn);

    // Returns once every arrival and departure the probes have caused so far is on the
    // testbed. A probe that leaves by itself (a fault mid-transfer, a restart) does so on
    // the server's thread, so its node may outlive the failed URB by a moment, as a real
    // device's node does.
    void flush();

    NodeInfo node(Port port) const;
    // Waits until the port's node satisfies the predicate or the timeout passes (a probe
    // that re-enumerates comes back on the server's thread). Returns whether it does.
    bool waitForNode(Port port, const std::function<bool(const NodeInfo&)>& predicate,
                     std::chrono::milliseconds timeout) const;

    UsbfsCounters counters() const;
    // Sets these and every port's node counters to zero.
    void resetCounters();
    NodeCounters nodeCounters(Port port) const;
    // Appearances the server still keeps: those on the bus, and those gone whose clients
    // have not yet reaped the URBs the departure failed. A long hotplug story keeps this,
    // and the descriptors the testbed holds for them, from growing.
    std::size_t appearancesKept() const;

    // The testbed's root folder (what the preload maps / to for /sys and /dev).
    std::string rootDir() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sim::usbfs
