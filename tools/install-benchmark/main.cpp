// Times the installation of each variant's built-in image: host CPU and wall time per
// installation next to the time the probe itself takes, through every transport.
//
//   quorvane-install-benchmark [PRODUCT_ID|all] [RUNS] [--summary FILE]
//       defaults: every variant of the catalogue, 5 runs; FILE gets scripts/bench's rows
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchTransport.h"
#include "BenchmarkSummary.h"
#include "Installation.h"
#include "SimulatedBusTransport.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/HException.h"

namespace {

// Every product id the catalogue carries an image for.
std::vector<std::uint16_t> catalogueProductIds()
{
    std::vector<std::uint16_t> ids;
    UsbDeviceInfo device;
    device.serial = "99999999"; // passes every serial-number test of the catalogue
    for (unsigned id = 1; id <= 0xFF; ++id) {
        device.productId = static_cast<std::uint16_t>(id);
        if (findFirmwareImage(device))
            ids.push_back(device.productId);
    }
    return ids;
}

const FirmwareImageEntry& rowOf(std::uint16_t productId)
{
    UsbDeviceInfo device;
    device.productId = productId;
    device.serial = "99999999";
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw std::invalid_argument("no built-in image for product id " + std::to_string(productId));
    return *row;
}

struct Medians {
    double cpuMs, threadCpuMs, wallMs;
    std::optional<double> deviceMs;
    double callsPerCommand;
};

Medians measureVariant(BenchTransport& transport, std::uint16_t productId, int runs)
{
    std::vector<double> cpu, thread, wall, device;
    double calls = 0;
    for (int i = 0; i < runs; ++i) {
        const InstallationRun run = runInstallation(transport, productId);
        cpu.push_back(run.cost.cpuMs);
        thread.push_back(run.cost.threadCpuMs);
        wall.push_back(run.cost.wallMs);
        if (run.deviceMs)
            device.push_back(*run.deviceMs);
        calls = run.callsPerCommand;
    }
    return {median(cpu), median(thread), median(wall),
            device.empty() ? std::nullopt : std::optional<double>(median(device)), calls};
}

void benchTransport(BenchTransport& transport, const std::vector<std::uint16_t>& productIds, int runs,
                    const std::string& summary)
{
    std::printf("%s\n", transport.description().c_str());
    std::printf("  %-18s %4s %8s %12s %14s %10s %11s %11s  %s\n", "variant", "pid", "bytes", "host CPU ms",
                "thread CPU ms", "wall ms", "device ms", "CPU/device", (transport.callsName() + " per command").c_str());
    for (const std::uint16_t productId : productIds) {
        const FirmwareImageEntry& row = rowOf(productId);
        const Medians m = measureVariant(transport, productId, runs);
        char device[32] = "-", share[32] = "-";
        if (m.deviceMs && *m.deviceMs > 0) {
            std::snprintf(device, sizeof device, "%.1f", *m.deviceMs);
            std::snprintf(share, sizeof share, "%.3f%%", 100.0 * m.cpuMs / *m.deviceMs);
        }
        std::printf("  %-18s %4u %8u %12.2f %14.2f %10.2f %11s %11s  %.1f\n", row.name, productId, row.imageSize,
                    m.cpuMs, m.threadCpuMs, m.wallMs, device, share, m.callsPerCommand);
        std::fflush(stdout);
        if (m.deviceMs)
            appendFigureRow(summary,
                            "installation, " + std::string(row.name) + " (pid " + std::to_string(productId)
                                + "): host CPU",
                            m.cpuMs, transport.deviceTimeName(), *m.deviceMs, "ms");
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const std::string summary = takeSummaryOption(args, "quorvane-install-benchmark");
        std::vector<std::uint16_t> productIds = catalogueProductIds();
        if (!args.empty() && args[0] != "all") {
            const auto id = static_cast<std::uint16_t>(std::strtoul(args[0].c_str(), nullptr, 0));
            rowOf(id);
            productIds = {id};
        }
        const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;

        std::printf("Installation of the built-in image (get-info, connect with reopen, erase, write, verify,\n"
                    "disconnect), %d runs per variant, medians.\n\n", runs);
        SimulatedBusTransport simulated;
        benchTransport(simulated, productIds, runs, summary);
    } catch (const HException& e) {
        std::fprintf(stderr, "quorvane-install-benchmark: installation failed: %s\n", e.message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-install-benchmark: %s\n", e.what());
        return 2;
    }
    return 0;
}
