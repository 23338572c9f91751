// The measured installation: the same steps as the device page, over any transport.
#include "Installation.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchTransport.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"

namespace {

// Runs the installation of a built-in image and measures what it costs the host and the device.
// runInstallation attaches a probe through the transport, finds it by enumeration, starts the
// counters, times installBuiltInImage and then compares the probe's flash with the catalogue's
// image. Attached undoes the attachment on every way out after a successful attach.
double cpuClockMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Restores the emulation however the run ends.
struct Attached {
    BenchTransport& transport;
    Attached(BenchTransport& t, const CatalogueVariant& variant) : transport(t)
    {
        // If attach throws, the destructor does not run, so detach is called only for an attach
        // that returned.
        transport.attach(variant.productId, variant.serial);
    }
    ~Attached() { transport.detach(); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
};

} // namespace

UsbDeviceInfo listedProbe(const std::string& serial)
{
    for (const UsbDeviceInfo& device : enumerateUsbDevices(0))
        if (device.serialNumber() == serial)
            return device;
    throw HException("the probe is not listed");
}

std::unique_ptr<HDataLink> openInstallationLink(const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(InstallationSequence::linkTimeoutMs);
    return link;
}

HostCost measureHostCost(const std::function<void()>& work)
{
    // The wall time comes from the real steady clock, so it stays the host's own time even when
    // the emulation runs on a virtual clock.
    const auto wall = std::chrono::steady_clock::now();
    const double process = cpuClockMs(CLOCK_PROCESS_CPUTIME_ID);
    const double thread = cpuClockMs(CLOCK_THREAD_CPUTIME_ID);
    work();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
            cpuClockMs(CLOCK_PROCESS_CPUTIME_ID) - process, cpuClockMs(CLOCK_THREAD_CPUTIME_ID) - thread};
}

void installBuiltInImage(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw HException("no built-in image for product id " + std::to_string(device.productId));
    std::unique_ptr<HDataLink> link = openInstallationLink(device);
    LoaderInfo info;
    // The installed firmware has to be read before the sequence starts, because whether any is
    // present decides an argument of run.
    loaderGetInfo(link.get(), info);
    InstallationSequence sequence([](int, int, const char*, const char*) {});
    sequence.run(*row, device, !info.firmwarePresent(), link);
    // The tool reads the probe back over a fresh link, as the window's rebuilt page does.
    link.reset();
    link = openInstallationLink(device);
    loaderGetInfo(link.get(), info);
}

InstallationRun runInstallation(BenchTransport& transport, const CatalogueVariant& variant)
{
    Attached attached(transport, variant);
    const UsbDeviceInfo device = listedProbe(variant.serial);
    InstallationRun run;
    // Counting starts after attaching and enumeration, and the figures are read before the flash
    // check, so neither end is part of the measurement.
    transport.startCounting();
    run.cost = measureHostCost([&device] { installBuiltInImage(device); });
    run.deviceMs = transport.deviceMs();
    run.callsPerCommand = transport.callsPerCommand();

    // The lookup cannot be null here, since installBuiltInImage throws for a device without an
    // image.
    const FirmwareImageEntry& row = *findFirmwareImage(device);
    const std::vector<std::uint8_t> flashed = transport.flash(row.loadAddress, row.imageSize);
    // The size is compared first, so a short read cannot pass as a matching prefix.
    if (flashed.size() != row.imageSize || !std::equal(flashed.begin(), flashed.end(), row.image))
        throw HException("the probe's flash does not hold the image");
    return run;
}
