// The bench named by QUORVANE_SIM, installed for the life of the program.
#include "sim/BenchEnvironment.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>

#include "platform/emulated/DeviceProvider.h"
#include "sim/BenchFile.h"
#include "sim/SimulatedLibraries.h"

namespace sim {

namespace {

// Sixteen hex digits of FNV-1a: a scope name of fixed length whatever the path.
std::string lockScopeHash(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[20];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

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
    // Programs started on the same bench file meet at its probes' locks, as programs on
    // one computer meet at its real probes'.
    std::error_code failure;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failure);
    bench.bus.setLockScope("bench-" + lockScopeHash(failure ? std::string(path) : canonical.string()));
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
