// One simulated probe on the bus: identity, flash, boot loader, the maker's driver
// pipes and, for two variants, the FTDI chip in front of the loader.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "sim/BootLoader.h"
#include "sim/Flash.h"
#include "sim/FtdiChip.h"
#include "sim/ProbeSpec.h"
#include "sim/Variant.h"

namespace sim {

// The generic USB device interface class, under which every probe is listed.
inline constexpr GUID usbDeviceInterfaceClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

using emu::guidText;

class Probe : public std::enable_shared_from_this<Probe> {
public:
    enum Pipe { inPipe = 0, outPipe = 1 }; // PIPE00 probe to host, PIPE01 host to probe

    // One device interface: a class it is listed under and the path that opens it.
    // An opener serves CreateFileA of the path itself (WinUSB, HID); without one the
    // path opens a plain handle that only identifies the probe (see InterfaceFile).
    using Opener = std::function<std::unique_ptr<emu::DeviceFile>(Probe&, DWORD& error)>;
    struct Interface {
        GUID classGuid;
        std::string path;
        Opener opener;
    };

    struct ControlRecord {
        DWORD code = 0;
        std::uint32_t request = 0, value = 0, index = 0; // vendor requests; reset-on-pipe: value
        bool ok = false;
    };

    // The probe schedules its reactions on the clock given (the emulation's by default).
    explicit Probe(ProbeSpec spec, emu::Clock& clock = emu::Clock::instance());
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Identity.
    const ProbeSpec& spec() const { return spec_; }
    const Variant& variant() const { return variant_; }
    std::uint16_t vendorId() const;
    std::uint16_t productId() const { return spec_.productId; }
    const std::string& serial() const { return spec_.serial; }
    std::string instanceId() const;
    // The path under the generic USB class.
    std::string devicePath() const;
    const std::vector<Interface>& interfaces() const { return interfaces_; }
    void addInterface(const GUID& classGuid, std::string path, Opener opener = {});
    // A path in Windows' form for this probe under a class.
    std::string pathFor(const GUID& classGuid) const;

    // Knobs, which act at once.
    Faults& faults() { return spec_.faults; }
    // New faults whose counts (the Nth command, verify or byte) start from now, as
    // when a bench file is edited while the probe stays attached.
    void applyFaults(const Faults& faults);
    Timing& timing() { return spec_.timing; }

    // Inspection.
    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const;
    Flash& flashMemory() { return flash_; }
    BootLoader& loader() { return loader_; }
    const std::vector<CommandRecord>& commandLog() const { return loader_.commandLog(); }
    emu::Clock& clock() { return clock_; }
    LoaderInfo loaderInfo() const { return loader_.info(); }
    BootLoader::Mode mode() const { return loader_.mode(); }
    FtdiChip* ftdi() { return chip_ ? &*chip_ : nullptr; }
    // Request sizes as the pipes saw them, and every driver control.
    const std::vector<std::size_t>& readRequests() const { return readRequests_; }
    const std::vector<std::size_t>& writeRequests() const { return writeRequests_; }
    const std::vector<ControlRecord>& controlLog() const { return controlLog_; }
    std::uint64_t bytesFromHost() const { return bytesFromHost_; }
    // Queues bytes towards the host as if the probe had sent them.
    void sendToHost(const std::vector<std::uint8_t>& bytes) { loader_.inject(bytes); }

    // Presence. The generation changes whenever the probe comes (back) onto the bus;
    // files opened on an earlier generation are dead.
    bool attached() const { return attached_; }
    unsigned generation() const { return generation_; }
    bool live(unsigned generation) const { return attached_ && generation == generation_; }

    // For transports: bytes from the host (returns how many the probe took before it
    // left the bus, if an unplug fault struck), and notice of reply bytes.
    std::size_t hostWrite(const std::uint8_t* data, std::size_t size);
    int addOutputListener(std::function<void()> listener);
    void removeOutputListener(int id);

    // The maker's driver pipes.
    DWORD openPipe(Pipe pipe);
    void closePipe(Pipe pipe, unsigned generation);
    void submitPipe(Pipe pipe, const std::shared_ptr<emu::Transfer>& transfer, unsigned generation);
    // Takes a transfer back: a waiting read no longer receives data, and the transfer
    // is given back aborted after the cancel latency unless it finishes first.
    void cancelPipe(const std::shared_ptr<emu::Transfer>& transfer);
    // A driver control on one of the pipes. The driver takes its controls on PIPE00
    // only, and a vendor request's first word must be 0.
    DWORD pipeControl(Pipe pipe, DWORD code, const void* in, DWORD inSize, unsigned generation);

    // Driven by the bus: the cable. A probe that is plugged in but restarting is
    // plugged() and not attached().
    void unplug();
    void plug();
    bool plugged() const { return plugged_; }
    // Re-enumeration: leave the bus now, come back after delayMs running the loader.
    void reenumerate(std::int64_t delayMs);

private:
    void leave();
    // Comes (back) onto the bus: a power cycle starts the application when a valid
    // image is installed; a restart into the loader keeps the loader.
    void arrive(bool powerCycle);
    void serveReads();
    void scheduleIdlePacket();
    void completeRead(const std::shared_ptr<emu::Transfer>& transfer);
    void deliverWrite(const std::shared_ptr<emu::Transfer>& transfer, unsigned generation);
    bool onCommand(const CommandRecord& command);
    void onBusyReply(int busyReplies);
    bool controlFails(FaultValue& failures);
    void notifyOutput();
    std::int64_t usbNanos(std::size_t bytes) const;

    ProbeSpec spec_;
    emu::Clock& clock_;
    Variant variant_;
    Flash flash_;
    BootLoader loader_;
    std::optional<FtdiChip> chip_;
    std::vector<Interface> interfaces_;

    bool plugged_ = false;
    bool attached_ = false;
    unsigned generation_ = 0;
    bool pipeOpen_[2] = {false, false};
    bool resetOnPipe_ = false;
    bool restartScheduled_ = false;
    std::deque<std::shared_ptr<emu::Transfer>> pendingReads_;
    std::optional<std::uint64_t> idleEvent_;
    std::int64_t outBusyUntil_ = 0;
    std::uint64_t bytesFromHost_ = 0;
    // Where the fault counts start: commands and host bytes seen before applyFaults.
    std::size_t faultCommandBase_ = 0;
    std::uint64_t faultByteBase_ = 0;

    std::vector<std::size_t> readRequests_;
    std::vector<std::size_t> writeRequests_;
    std::vector<ControlRecord> controlLog_;
    std::vector<std::pair<int, std::function<void()>>> outputListeners_;
    int nextListener_ = 1;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace sim
