// The simulated USB bus: the probes attached to it, served to the emulated SetupAPI
// and CreateFileA as a device provider, and the probes replayed from traces, whose
// driver pipes run over their recorded USB transfers as a real probe's run over libusb.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/DeviceProvider.h"
#include "sim/Probe.h"

namespace usbhost {
class PipeSessions;
}
namespace sim::replay {
class ReplayedProbe;
}

namespace sim {

class UsbBus : public emu::DeviceProvider {
public:
    UsbBus();
    ~UsbBus() override;
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a new probe in (it powers up: valid firmware runs the application).
    Probe& plug(const ProbeSpec& spec);
    // Pulls the cable; the probe stays known and can be plugged in again.
    void unplug(Probe& probe);
    // Plugs a known probe in again (a power cycle).
    void replug(Probe& probe);
    // Takes the probe away for good; open handles to it fail from now on.
    void remove(Probe& probe);
    void clear();

    // Every known probe (plugged in or not), in plug order.
    std::vector<Probe*> probes() const;
    Probe* findBySerial(const std::string& serial) const;

    // A probe replayed from a trace: listed while it is present, its pipes opened
    // through the same driver pipes as a real probe's.
    void addReplay(std::shared_ptr<replay::ReplayedProbe> probe);
    void removeReplay(const replay::ReplayedProbe& probe);
    const std::vector<std::shared_ptr<replay::ReplayedProbe>>& replays() const { return replays_; }

    // Runs before every enumeration (the bench file checks for changes here).
    void setBeforeEnumerate(std::function<void()> hook) { beforeEnumerate_ = std::move(hook); }

    // Whose probes these are for the probe locks: by default this bus's alone (no other
    // bus, in this process or another, shares its serial numbers); a bench file gives
    // every program that serves it the same scope.
    void setLockScope(std::string scope) { lockScope_ = std::move(scope); }

    // emu::DeviceProvider
    std::vector<emu::InterfaceRecord> interfaces(const GUID& classGuid) override;
    std::unique_ptr<emu::DeviceFile> open(const std::string& path, DWORD access, DWORD shareMode,
                                          DWORD& error) override;
    std::string lockScope() override { return lockScope_; }

private:
    std::vector<emu::InterfaceRecord> replayInterfaces(const GUID& classGuid) const;
    std::unique_ptr<emu::DeviceFile> openReplay(const std::string& path, DWORD& error);

    std::vector<std::shared_ptr<Probe>> probes_;
    std::vector<std::shared_ptr<replay::ReplayedProbe>> replays_;
    std::unique_ptr<usbhost::PipeSessions> replaySessions_;
    std::function<void()> beforeEnumerate_;
    std::string lockScope_;
};

} // namespace sim
