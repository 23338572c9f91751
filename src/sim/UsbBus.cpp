// The simulated USB bus.
#include "sim/UsbBus.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <unistd.h>

#include "platform/linux/UsbNames.h"
#include "platform/linux/UsbSession.h"
#include "sim/replay/ReplayedProbe.h"
#include "sim/DriverPipeFile.h"

namespace sim {

namespace {

// Windows compares paths without regard to case.
bool sameText(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. Taking them as unsigned char keeps negative values out of tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

UsbBus::UsbBus() : replaySessions_(std::make_unique<usbhost::PipeSessions>())
{
    // The process id tells processes apart and the counter tells buses within one process apart,
    // as in "bus-4120-1" and "bus-4120-2". It is atomic so that buses built on different threads
    // get different numbers.
    static std::atomic<unsigned> buses{0};
    lockScope_ = "bus-" + std::to_string(::getpid()) + "-" + std::to_string(++buses);
}

UsbBus::~UsbBus()
{
    // The sessions go before the replays, since their keys hold plain pointers to the replayed
    // probes.
    clear();
    replaySessions_->clear();
    replays_.clear();
}

Probe& UsbBus::plug(const ProbeSpec& spec)
{
    // The bus holds each probe by shared pointer, so the returned reference stays valid while the
    // list grows, until remove or clear drops the probe.
    probes_.push_back(std::make_shared<Probe>(spec));
    probes_.back()->plug();
    return *probes_.back();
}

void UsbBus::unplug(Probe& probe)
{
    probe.unplug();
}

void UsbBus::replug(Probe& probe)
{
    probe.unplug();
    probe.plug();
}

void UsbBus::remove(Probe& probe)
{
    probe.unplug();
    // Unplugging comes first because this may release the last owner, after which the caller's
    // reference is dangling.
    std::erase_if(probes_, [&probe](const auto& known) { return known.get() == &probe; });
}

void UsbBus::clear()
{
    // Each probe is unplugged before it is dropped, as files may still share ownership of it.
    // Replayed probes are left alone here.
    for (auto& probe : probes_)
        probe->unplug();
    probes_.clear();
}

void UsbBus::addReplay(std::shared_ptr<replay::ReplayedProbe> probe)
{
    replays_.push_back(std::move(probe));
}

void UsbBus::removeReplay(const replay::ReplayedProbe& probe)
{
    // Its sessions stay until their pipes close; they reach a probe that is no longer there.
    std::erase_if(replays_, [&probe](const auto& known) { return known.get() == &probe; });
}

namespace {

// A replayed appearance's place, as the trace names it: "3-5" and port path "1.4".
int busOf(const usbtrace::Device& device)
{
    // atoi stops at the dash, so "3-5" gives bus 3.
    return std::atoi(device.device.c_str());
}

std::vector<std::uint8_t> portsOf(const usbtrace::Device& device)
{
    std::vector<std::uint8_t> ports;
    // For "1.4" the first pass takes 1 and moves to index 2; the second finds no dot, is clamped
    // to the length 3, takes 4 and moves to 4, which ends the loop. An empty path gives no ports.
    for (std::size_t at = 0; at < device.portPath.size();) {
        const std::size_t dot = std::min(device.portPath.find('.', at), device.portPath.size());
        ports.push_back(static_cast<std::uint8_t>(std::atoi(device.portPath.substr(at, dot - at).c_str())));
        at = dot + 1;
    }
    return ports;
}

std::string lastPartOf(const usbtrace::Device& device)
{
    // Listing and opening both build the name here, so a path handed out by replayInterfaces can
    // be matched again in openReplay.
    return device.serial ? *device.serial : usbhost::locationInstancePart(busOf(device), portsOf(device));
}

} // namespace

std::vector<emu::InterfaceRecord> UsbBus::replayInterfaces(const GUID& classGuid) const
{
    std::vector<emu::InterfaceRecord> records;
    const std::optional<usbhost::InterfaceKind> kind = usbhost::kindOfClass(classGuid);
    if (!kind)
        return records;
    for (const auto& replayed : replays_) {
        if (!replayed->present())
            continue;
        const usbtrace::Device& device = replayed->identity();
        if (!usbhost::listedUnder(*kind, device.vendorId, replayed->interfaces()))
            continue;
        const std::string lastPart = lastPartOf(device);
        records.push_back(emu::InterfaceRecord{
            usbhost::instanceId(device.vendorId, device.productId, lastPart),
            usbhost::devicePath(device.vendorId, device.productId, usbhost::pathInterfaceNumber(*kind), lastPart,
                                classGuid),
            device.manufacturer, device.product, std::nullopt});
    }
    return records;
}

std::unique_ptr<emu::DeviceFile> UsbBus::openReplay(const std::string& path, DWORD& error)
{
    // The early returns here leave error as it came in, so the caller must set it beforehand.
    const std::optional<usbhost::DevicePathParts> parts = usbhost::parseDevicePath(path);
    if (!parts)
        return nullptr;
    const std::optional<usbhost::InterfaceKind> kind = usbhost::kindOfClass(parts->classGuid);
    if (!kind || parts->interfaceNumber != usbhost::pathInterfaceNumber(*kind))
        return nullptr;
    for (const auto& replayed : replays_) {
        const usbtrace::Device& device = replayed->identity();
        std::string lastPart = lastPartOf(device);
        // The comparison with the path's last part below is exact, so case has to be removed from
        // the recorded name first.
        std::transform(lastPart.begin(), lastPart.end(), lastPart.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!replayed->present() || device.vendorId != parts->vendorId || device.productId != parts->productId ||
            lastPart != parts->lastPart || !usbhost::listedUnder(*kind, device.vendorId, replayed->interfaces()))
            continue;
        const std::optional<usbhost::Pipe> pipe = usbhost::pipeNamed(parts->below);
        if (!pipe) {
            // A trace holds what went over the maker's driver pipes: WinUSB or HID never
            // reached the recorded probe.
            error = parts->below.empty() ? ERROR_NOT_SUPPORTED : ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        const std::optional<usbhost::DriverPipes> pipes = usbhost::driverPipes(*kind, replayed->interfaces());
        if (!pipes)
            return nullptr;
        // The generation is read once, so the session key and the replay port mean the same
        // appearance. In the key it sits above the low 8 bits: generation 3 with interface 1 gives
        // 0x301.
        const unsigned generation = replayed->generation();
        // A session per appearance: one opened before the probe restarted never serves the new one.
        const usbhost::PipeSessions::Key key{replayed.get(), static_cast<int>(generation << 8 | pipes->interfaceNumber)};
        // The lambda captures locals by reference, so it has to run before this function returns.
        return replaySessions_->open(key, *pipe, [&](DWORD&) {
            return std::make_unique<usbhost::UsbSession>(std::make_unique<replay::ReplayPort>(replayed, generation),
                                                         *pipes);
        }, error);
    }
    return nullptr;
}

// The pointers do not own the probes; they hold only until remove or clear.
std::vector<Probe*> UsbBus::probes() const
{
    std::vector<Probe*> list;
    for (const auto& probe : probes_)
        list.push_back(probe.get());
    return list;
}

Probe* UsbBus::findBySerial(const std::string& serial) const
{
    // Unplugged probes are searched too, and of two with the same serial the one plugged first is
    // returned.
    for (const auto& probe : probes_)
        if (probe->serial() == serial)
            return probe.get();
    return nullptr;
}

std::vector<emu::InterfaceRecord> UsbBus::interfaces(const GUID& classGuid)
{
    // The hook runs before the list is walked, so it may add or remove probes without invalidating
    // the loop's iterators.
    if (beforeEnumerate_)
        beforeEnumerate_();
    std::vector<emu::InterfaceRecord> records;
    for (const auto& probe : probes_) {
        if (!probe->attached())
            continue;
        for (const auto& interface : probe->interfaces()) {
            if (!(interface.classGuid == classGuid))
                continue;
            const ProbeSpec& spec = probe->spec();
            records.push_back(emu::InterfaceRecord{probe->instanceId(), interface.path, spec.manufacturer,
                                                   spec.description, spec.driverKey});
        }
    }
    const std::vector<emu::InterfaceRecord> replayed = replayInterfaces(classGuid);
    records.insert(records.end(), replayed.begin(), replayed.end());
    return records;
}

std::unique_ptr<emu::DeviceFile> UsbBus::open(const std::string& path, DWORD, DWORD, DWORD& error)
{
    // The index is cast to Probe::Pipe below, so the order of these names must match the values of
    // that enumeration.
    static const std::string pipeNames[] = {"\\PIPE00", "\\PIPE01"};
    for (const auto& probe : probes_) {
        if (!probe->attached())
            continue;
        for (const auto& interface : probe->interfaces()) {
            if (sameText(path, interface.path)) {
                // An interface may bring its own opener, as attachWinUsb does; without one the
                // path gives a plain InterfaceFile.
                if (interface.opener)
                    return interface.opener(*probe, error);
                return std::make_unique<InterfaceFile>(probe);
            }
            for (int pipe = 0; pipe < 2; ++pipe)
                if (sameText(path, interface.path + pipeNames[pipe]))
                    return DriverPipeFile::open(probe, static_cast<Probe::Pipe>(pipe), error);
        }
    }
    // This is the default that openReplay keeps when no replayed probe matches, and it replaces it
    // only for more specific failures.
    error = ERROR_FILE_NOT_FOUND;
    return openReplay(path, error);
}

} // namespace sim
