// The simulated USB bus.
#include "sim/UsbBus.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <unistd.h>

#include "sim/DriverPipeFile.h"

namespace sim {

namespace {

// Windows compares paths without regard to case.
bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

UsbBus::UsbBus()
{
    static std::atomic<unsigned> buses{0};
    lockScope_ = "bus-" + std::to_string(::getpid()) + "-" + std::to_string(++buses);
}

UsbBus::~UsbBus()
{
    clear();
}

Probe& UsbBus::plug(const ProbeSpec& spec)
{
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
    std::erase_if(probes_, [&probe](const auto& known) { return known.get() == &probe; });
}

void UsbBus::clear()
{
    for (auto& probe : probes_)
        probe->unplug();
    probes_.clear();
}

std::vector<Probe*> UsbBus::probes() const
{
    std::vector<Probe*> list;
    for (const auto& probe : probes_)
        list.push_back(probe.get());
    return list;
}

Probe* UsbBus::findBySerial(const std::string& serial) const
{
    for (const auto& probe : probes_)
        if (probe->serial() == serial)
            return probe.get();
    return nullptr;
}

std::vector<emu::InterfaceRecord> UsbBus::interfaces(const GUID& classGuid)
{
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
    return records;
}

std::unique_ptr<emu::DeviceFile> UsbBus::open(const std::string& path, DWORD, DWORD, DWORD& error)
{
    static const std::string pipeNames[] = {"\\PIPE00", "\\PIPE01"};
    for (const auto& probe : probes_) {
        if (!probe->attached())
            continue;
        for (const auto& interface : probe->interfaces()) {
            if (sameText(path, interface.path)) {
                if (interface.opener)
                    return interface.opener(*probe, error);
                return std::make_unique<InterfaceFile>(probe);
            }
            for (int pipe = 0; pipe < 2; ++pipe)
                if (sameText(path, interface.path + pipeNames[pipe]))
                    return DriverPipeFile::open(probe, static_cast<Probe::Pipe>(pipe), error);
        }
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

} // namespace sim
