// The bench named by QUORVANE_SIM, installed for the life of the program.
#include "sim/BenchEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/emulated/DeviceProvider.h"
#include "sim/BenchFile.h"
#include "sim/SimulatedLibraries.h"

namespace sim {

namespace {

struct InstalledBench {
    UsbBus bus;
    std::unique_ptr<BenchFile> file;
    std::string reported;
    std::string program;
};

} // namespace

bool installBenchFromEnvironment(const char* programName)
{
    const char* path = std::getenv("QUORVANE_SIM");
    if (path == nullptr || *path == '\0')
        return false;
    // Windows always has winusb.dll and hid.dll; the bench offers them (and
    // libusb0.dll) whether or not it lists probes.
    provideSimulatedLibraries();
    // Lives until exit, when the bench file saves the probes' flash one last time.
    static InstalledBench bench;
    bench.program = programName;
    bench.file = std::make_unique<BenchFile>(bench.bus, path);
    const auto refresh = [] {
        bench.file->refresh();
        if (bench.file->lastError() != bench.reported) {
            bench.reported = bench.file->lastError();
            if (!bench.reported.empty())
                std::fprintf(stderr, "%s: bench file %s\n", bench.program.c_str(), bench.reported.c_str());
        }
    };
    // Read at once, so the libraries it withholds are missing before anything loads them.
    refresh();
    bench.bus.setBeforeEnumerate(refresh);
    emu::setDeviceProvider(&bench.bus);
    return true;
}

} // namespace sim
