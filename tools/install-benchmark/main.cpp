// Times the whole installation sequence of a variant's built-in image against a
// simulated probe: wall-clock time (what the host spends) next to the virtual time
// the simulated probe models (what a real probe would take).
//
//   quorvane-install-benchmark [productId] [runs]     defaults: 16 (the largest image), 5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Delay.h"
#include "loader/LoaderProtocol.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"
#include "sim/UsbBus.h"

namespace {

constexpr std::uint32_t chunk = 8192;
constexpr int reopenAttempts = 11;

std::unique_ptr<HDataLink> openLink(const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(60000);
    return link;
}

// Connect as the device page does: variants that restart by re-enumerating get one
// connect to trigger it, then a reopened link.
void connect(const FirmwareImageEntry& row, const UsbDeviceInfo& device, std::unique_ptr<HDataLink>& link)
{
    if ((row.reopenAfterConnect & 0xFF) == 0) {
        loaderConnect(link.get(), true);
        return;
    }
    try {
        loaderConnect(link.get(), true);
    } catch (const HException&) {
    }
    for (int attempt = 1;; ++attempt) {
        link.reset();
        sleepMilliseconds(1000);
        try {
            link = openLink(device);
            loaderConnect(link.get(), true);
            return;
        } catch (const HException&) {
            if (attempt == reopenAttempts)
                throw;
        }
    }
}

template <class Command>
void inChunks(const FirmwareImageEntry& row, Command command)
{
    for (std::uint32_t done = 0; done < row.imageSize; done += chunk)
        command(row.loadAddress + done, std::min(chunk, row.imageSize - done), row.image + done);
}

void install(const FirmwareImageEntry& row, const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link = openLink(device);
    LoaderInfo info;
    loaderGetInfo(link.get(), info);
    connect(row, device, link);
    HDataLink* l = link.get();
    inChunks(row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t*) { loaderEraseMemory(l, a, n); });
    inChunks(row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t* d) { loaderWriteMemory(l, a, n, d); });
    inChunks(row, [l](std::uint32_t a, std::uint32_t n, const std::uint8_t* d) {
        if (!loaderVerifyMemory(l, a, n, d))
            throw HException("crc check mismatch");
    });
    loaderDisconnect(l);
}

struct Figures {
    double wallMs;
    double virtualMs;
};

Figures runOnce(std::uint16_t productId)
{
    auto& clock = emu::Clock::instance();
    clock.useVirtualTime();
    clock.clearEvents();
    sim::UsbBus bus;
    emu::DeviceProvider* previous = emu::setDeviceProvider(&bus);
    sim::Probe& probe = bus.plug(sim::ProbeSpec{.productId = productId, .serial = "04100001",
                                                .firmware = sim::Firmware::older});
    UsbDeviceInfo device;
    device.vendorId = probe.vendorId();
    device.productId = probe.productId();
    device.serial = probe.serial();
    device.path = probe.devicePath();
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw HException("no built-in image for product id " + std::to_string(productId));

    const auto wallStart = std::chrono::steady_clock::now();
    const emu::Clock::Nanos virtualStart = clock.now();
    install(*row, device);
    const Figures figures{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count(),
                          static_cast<double>(clock.now() - virtualStart) / 1e6};

    const std::vector<std::uint8_t> flashed = probe.flash(row->loadAddress, row->imageSize);
    if (!std::equal(flashed.begin(), flashed.end(), row->image))
        throw HException("the probe's flash does not hold the image");
    emu::closeAllHandles();
    emu::setDeviceProvider(previous);
    bus.clear();
    clock.clearEvents();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const auto productId = static_cast<std::uint16_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 16);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    try {
        std::vector<Figures> all;
        for (int i = 0; i < runs; ++i)
            all.push_back(runOnce(productId));
        std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wallMs < b.wallMs; });
        const Figures& median = all[all.size() / 2];
        std::printf("product id %u, %d runs of the whole installation sequence\n", productId, runs);
        std::printf("wall time:    min %.1f ms, median %.1f ms, max %.1f ms\n", all.front().wallMs, median.wallMs,
                    all.back().wallMs);
        std::printf("virtual time: %.1f ms (the simulated probe's own timing)\n", median.virtualMs);
    } catch (const HException& e) {
        std::fprintf(stderr, "installation failed: %s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
