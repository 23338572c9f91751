// The bench file: any text parsed alone (a config, or one line saying where and what is
// wrong), then written over a running bench, where a file that fails must leave every
// probe and every withheld library as it was, and a file that parses must be applied.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "platform/emulated/Clock.h"
#include "platform/win32.h"
#include "sim/BenchConfig.h"
#include "sim/BenchFile.h"
#include "sim/SimulatedLibraries.h"
#include "sim/UsbBus.h"

namespace {

const char* const baseline = R"({
  "libraries": { "winusb.dll": "missing", "hid.dll": { "missing": ["HidD_GetProductString"] } },
  "timing": { "eraseSectorUs": 1000 },
  "probes": [
    { "variant": "Quorvane Slate", "serial": "FT5A0001", "firmware": "older",
      "faults": { "crcMismatchOnVerify": 2, "unplugAtByte": 5000 } },
    { "variant": 4, "serial": "04020001", "plugged": false, "hid": true }
  ]
})";

// Everything a failed read must leave as it was: each probe's identity, presence, flash,
// faults and timing, and which libraries and entry points can be found.
std::string benchState(const sim::UsbBus& bus)
{
    std::ostringstream state;
    for (sim::Probe* probe : bus.probes()) {
        const sim::Timing& t = probe->timing();
        state << probe->serial() << ' ' << probe->productId() << ' ' << probe->plugged() << probe->attached() << ' '
              << probe->generation() << ' ' << probe->flashMemory().revision() << ' ' << probe->variant().flashSize
              << " faults " << sim::describeFaults(probe->faults()) << " timing " << t.usbBytesPerSecond << ' ' << t.commandLatencyUs << ' ' << t.eraseSectorUs << ' '
              << t.sectorSize << ' ' << t.programBytesPerSecond << ' ' << t.verifyBytesPerSecond << ' '
              << t.restartBusyReplies << ' ' << t.leaveDelayMs << ' ' << t.reenumerateMs << ' ' << t.ftdiLatencyMs
              << '\n';
    }
    for (const char* name : sim::benchLibraryNames) {
        HMODULE module = LoadLibraryA(name);
        state << name << ' ' << (module != nullptr);
        if (module) {
            for (const char* entry : {"HidD_GetProductString", "HidD_GetAttributes", "WinUsb_Initialize", "usb_open"})
                state << (GetProcAddress(module, entry) != nullptr);
            FreeLibrary(module);
        }
        state << '\n';
    }
    return state.str();
}

// Writes the bench with a modification time of its own, so the next refresh reads it
// even when two writes fall within the file system's time stamp granularity.
void writeBench(const std::filesystem::path& path, const std::string& text, int second)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    const auto stamp = std::filesystem::file_time_type{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(second);
    std::filesystem::last_write_time(path, stamp);
}

// A state file inside the scratch folder only: the harness must not write elsewhere.
bool stateStaysInside(const std::string& statePath)
{
    const std::filesystem::path state(statePath);
    if (state.is_absolute())
        return false;
    for (const auto& part : state)
        if (part == "..")
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::Clock::instance().useVirtualTime();
    emu::Clock::instance().clearEvents();

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<sim::BenchConfig> config = sim::parseBenchConfig(text, error);
    FUZZ_CHECK(config.has_value() == error.empty());
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    if (config && (!stateStaysInside(config->statePath) || config->probes.size() > 8))
        return 0;

    // One running bench for the whole run: failed reads leave it as it is, and after a
    // good one the baseline is written back, which keeps the probes it did not change.
    static const std::filesystem::path path = fuzzsupport::scratchDirectory() / "bench.json";
    static sim::UsbBus bus;
    static int second = 0;
    static sim::BenchFile& bench = [] () -> sim::BenchFile& {
        sim::provideSimulatedLibraries();
        static sim::BenchFile file(bus, path);
        writeBench(path, baseline, second++);
        file.refresh();
        return file;
    }();
    const std::string before = benchState(bus);

    writeBench(path, text, second++);
    bench.refresh();
    if (!config) {
        FUZZ_CHECK(bench.lastError() == path.string() + ": " + error);
        FUZZ_CHECK(benchState(bus) == before);
        return 0;
    }
    FUZZ_CHECK(bench.lastError().empty());
    FUZZ_CHECK(bus.probes().size() == config->probes.size());
    for (const sim::BenchProbe& entry : config->probes) {
        const sim::Probe* probe = bus.findBySerial(entry.spec.serial);
        FUZZ_CHECK(probe != nullptr);
        FUZZ_CHECK(probe->productId() == entry.spec.productId);
        FUZZ_CHECK(probe->plugged() == entry.plugged);
    }

    writeBench(path, baseline, second++);
    bench.refresh();
    FUZZ_CHECK(bench.lastError().empty());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fuzzsupport::scratchDirectory()))
        if (entry.path() != path)
            std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
