// Times the installation of each variant's built-in image: host CPU and wall time per
// installation next to the time the probe itself takes, through every transport: the
// simulated bus on the virtual clock, and with --usbfs also the libusb provider and the
// real libusb-1.0 against usbfs-served probes, with the CPU a one-second wait costs.
//
//   quorvane-install-benchmark [PRODUCT_ID|all] [RUNS] [--usbfs] [--summary FILE]
//       defaults: every variant of the catalogue, 5 runs; FILE gets scripts/bench's rows
//   quorvane-install-benchmark --parallel [PROBES] [--fast] [--usbfs] [--summary FILE]
//       quorvane-probes install --all with --jobs PROBES (default 8), --jobs 1 and one
//       probe alone (see ParallelRuns.h)
//   quorvane-install-benchmark --replay TRACE [RUNS] [--summary FILE]
//       the installation against the trace's probe, replayed at its recorded pace on the
//       virtual clock (see ReplayRuns.h), 5 runs by default
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchTransport.h"
#include "BenchmarkSummary.h"
#include "Installation.h"
#include "ParallelRuns.h"
#include "ReplayRuns.h"
#include "SimulatedBusTransport.h"
#include "UsbfsTransport.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/HException.h"
#include "sim/usbfs/UsbfsPreload.h"

namespace {

const CatalogueVariant& variantOf(std::uint16_t productId)
{
    for (const CatalogueVariant& variant : catalogueVariants())
        if (variant.productId == productId)
            return variant;
    throw std::invalid_argument("no built-in image for product id " + std::to_string(productId));
}

struct Medians {
    double cpuMs, threadCpuMs, wallMs;
    std::optional<double> deviceMs;
    double callsPerCommand;
};

Medians measureVariant(BenchTransport& transport, const CatalogueVariant& variant, int runs)
{
    std::vector<double> cpu, thread, wall, device;
    double calls = 0;
    for (int i = 0; i < runs; ++i) {
        const InstallationRun run = runInstallation(transport, variant);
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

// Device time per product id, from the transport that models it: the reference for a
// transport whose probe answers at once.
using DeviceTimes = std::map<std::uint16_t, double>;

void benchTransport(BenchTransport& transport, const std::vector<CatalogueVariant>& variants, int runs,
                    const std::string& summary, const std::string& rowPrefix, DeviceTimes& deviceTimes)
{
    std::printf("%s\n", transport.description().c_str());
    std::printf("  %-18s %4s %8s %12s %14s %10s %11s %11s  %s\n", "variant", "pid", "bytes", "host CPU ms",
                "thread CPU ms", "wall ms", "device ms", "CPU/device", (transport.callsName() + " per command").c_str());
    for (const CatalogueVariant& variant : variants) {
        const std::uint16_t productId = variant.productId;
        const FirmwareImageEntry& row = *variant.row;
        Medians m = measureVariant(transport, variant, runs);
        if (m.deviceMs)
            deviceTimes[productId] = *m.deviceMs;
        else if (const auto known = deviceTimes.find(productId); known != deviceTimes.end())
            m.deviceMs = known->second;
        const double hostCpuMs = transport.deviceInProcess() ? m.threadCpuMs : m.cpuMs;
        char device[32] = "-", share[32] = "-";
        if (m.deviceMs && *m.deviceMs > 0) {
            std::snprintf(device, sizeof device, "%.1f", *m.deviceMs);
            std::snprintf(share, sizeof share, "%.3f%%", 100.0 * hostCpuMs / *m.deviceMs);
        }
        std::printf("  %-18s %4u %8u %12.2f %14.2f %10.2f %11s %11s  %.1f\n", row.name, productId, row.imageSize,
                    m.cpuMs, m.threadCpuMs, m.wallMs, device, share, m.callsPerCommand);
        std::fflush(stdout);
        if (m.deviceMs)
            appendFigureRow(summary,
                            rowPrefix + std::string(row.name) + " (pid " + std::to_string(productId) + "): "
                                + (transport.deviceInProcess() ? "calling thread's CPU" : "host CPU"),
                            hostCpuMs, transport.deviceTimeName(),
                            *m.deviceMs, "ms");
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const std::string summary = takeSummaryOption(args, "quorvane-install-benchmark");
        const bool usbfs = std::erase(args, std::string("--usbfs")) > 0;
        if (usbfs)
            sim::usbfs::runUnderPreload(argc, argv); // the served probes need umockdev's preload
        if (ParallelChoices parallel; takeParallelOption(args, parallel)) {
            parallel.usbfs = usbfs;
            benchParallelRuns(parallel, summary);
            return 0;
        }
        if (const auto replay = std::find(args.begin(), args.end(), "--replay"); replay != args.end()) {
            if (replay + 1 == args.end())
                throw std::invalid_argument("--replay needs a trace file");
            const std::string trace = *(replay + 1);
            args.erase(replay, replay + 2);
            benchReplayRuns(trace, args.empty() ? 5 : std::max(1, std::atoi(args[0].c_str())), summary);
            return 0;
        }
        std::vector<CatalogueVariant> variants = catalogueVariants();
        if (!args.empty() && args[0] != "all")
            variants = {variantOf(static_cast<std::uint16_t>(std::strtoul(args[0].c_str(), nullptr, 0)))};
        const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;

        std::printf("Installation of the built-in image (get-info, connect with reopen, erase, write, verify,\n"
                    "disconnect), %d runs per variant, medians.\n\n", runs);
        DeviceTimes deviceTimes;
        SimulatedBusTransport simulated;
        benchTransport(simulated, variants, runs, summary, "installation, ", deviceTimes);
        if (!usbfs)
            return 0;

        std::printf("\n");
        UsbfsTransport served;
        benchTransport(served, variants, runs, summary, "installation over libusb/usbfs, ", deviceTimes);
        const HostCost wait = served.oneSecondWait();
        std::printf("\n  a get-info whose reply the probe sends after 1 s: wall %.0f ms, host CPU %.2f ms,"
                    " of it the calling thread %.2f ms\n", wait.wallMs, wait.cpuMs, wait.threadCpuMs);
        appendFigureRow(summary, "a 1 s wait for a reply over libusb/usbfs: calling thread's CPU", wait.threadCpuMs,
                        "wall time", wait.wallMs, "ms");
    } catch (const HException& e) {
        std::fprintf(stderr, "quorvane-install-benchmark: installation failed: %s\n", e.message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-install-benchmark: %s\n", e.what());
        return 2;
    }
    return 0;
}
