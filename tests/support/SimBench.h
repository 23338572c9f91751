// Test fixture over the simulated probes: a virtual clock, a fresh USB bus installed
// as the emulation's device provider, and a clean handle table.
//
//   testsupport::SimBench bench;   // virtual time, empty bus, provider installed
//   sim::Probe& p = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD",
//                                             .firmware = sim::Firmware::older});
//   UsbDeviceInfo info = bench.deviceInfo(p);   // what enumeration reports for it
//   p.faults().silent = true;                   // faults act at once (sim/ProbeSpec.h)
//   p.flash(address, length); p.commandLog(); p.loaderInfo(); p.mode();
//   p.readRequests(); p.writeRequests(); p.controlLog(); p.sendToHost(bytes);
//   bench.unplug(p); bench.replug(p);           // the cable; replug is a power cycle
//   bench.failEventCreation(1, 1);              // the second CreateEventA returns null
//   bench.advanceMs(800);                       // lets simulated time pass
//   emu::openHandleCount();                     // 0 when nothing stays open
//
// The destructor closes what a test left open, uninstalls the bus, drops scheduled
// events and clears the event-creation fault and the cancel hook, so tests don't
// leak into each other.
#pragma once

#include <cstdint>

#include "discovery/UsbDeviceInfo.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "sim/UsbBus.h"

namespace testsupport {

class SimBench {
public:
    SimBench()
    {
        emu::Clock::instance().useVirtualTime();
        emu::Clock::instance().clearEvents();
        emu::closeAllHandles();
        emu::failEventCreation(0, 0);
        emu::beforeNextCancel({});
        previous_ = emu::setDeviceProvider(&bus_);
    }

    ~SimBench()
    {
        emu::closeAllHandles();
        emu::setDeviceProvider(previous_);
        bus_.clear();
        emu::Clock::instance().clearEvents();
        emu::failEventCreation(0, 0);
        emu::beforeNextCancel({});
    }

    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    sim::Probe& plug(const sim::ProbeSpec& spec) { return bus_.plug(spec); }
    void unplug(sim::Probe& probe) { bus_.unplug(probe); }
    void replug(sim::Probe& probe) { bus_.replug(probe); }
    sim::UsbBus& bus() { return bus_; }

    // The record enumeration gives for the probe's generic USB interface.
    static UsbDeviceInfo deviceInfo(const sim::Probe& probe)
    {
        UsbDeviceInfo info;
        info.vendorId = probe.vendorId();
        info.productId = probe.productId();
        info.serial = probe.serial();
        info.manufacturer = probe.spec().manufacturer.value_or("");
        info.description = probe.spec().description.value_or("");
        info.interfaceKind = 0;
        info.path = probe.devicePath();
        info.driverKey = probe.spec().driverKey.value_or("");
        return info;
    }

    // CreateEventA: after succeedFirst more successes, failCount failures (-1: all).
    static void failEventCreation(int succeedFirst, int failCount) { emu::failEventCreation(succeedFirst, failCount); }

    static void advanceMs(std::int64_t ms) { emu::Clock::instance().sleepFor(ms * emu::Clock::nanosPerMilli); }
    static std::int64_t nowMs() { return emu::Clock::instance().now() / emu::Clock::nanosPerMilli; }

private:
    sim::UsbBus bus_;
    emu::DeviceProvider* previous_ = nullptr;
};

} // namespace testsupport
