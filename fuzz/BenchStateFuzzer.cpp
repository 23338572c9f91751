// The bench's saved flash as it is read back: a probe's own file, or the single state
// file of earlier versions, found by a program that starts and taken up by one that
// runs. A file that fails to load leaves each probe's flash as it was; one that loads
// gives each probe exactly the bytes it names, as read here by a model of the format
// written from its description, not from the bench's reader.
//
// Input: one byte choosing the file (0: the old state.json, 1: probe A's own file,
// 2: probe B's own file; the rest modulo 3), then the file's bytes.
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/emulated/Clock.h"
#include "sim/BenchFile.h"
#include "sim/UsbBus.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const char* const bench = R"({ "state": "state.json", "probes": [
  { "variant": "Quorvane Slate", "serial": "A", "firmware": "older" },
  { "variant": "Quorvane Basalt", "serial": "B", "firmware": "none" } ] })";
const char* const serials[] = {"A", "B"};

std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// What a probe of productId with flashSize bytes of flash holds after reading a file,
// per the format's description: nullopt when it keeps what it has.
std::optional<Bytes> modelOwnFile(const Bytes& file, std::uint16_t productId, std::size_t flashSize)
{
    static const std::string magic = "QVFLASH1";
    if (file.size() < 16 || std::string(file.begin(), file.begin() + 8) != magic)
        return std::nullopt;
    for (std::size_t i = 10; i < 16; ++i)
        if (file[i] != 0)
            return std::nullopt;
    const auto savedFor = static_cast<std::uint16_t>(file[8] | (file[9] << 8));
    Bytes flash(flashSize, 0xFF);
    bool fits = true; // every record within this probe's flash (else the file is refused)
    std::size_t at = 16;
    while (file.size() - at >= 12) {
        const std::uint8_t kind = file[at];
        if ((kind != 'W' && kind != 'E') || file[at + 1] != 0 || file[at + 2] != 0 || file[at + 3] != 0)
            return std::nullopt;
        const std::uint64_t offset = le32(&file[at + 4]);
        const std::uint64_t length = le32(&file[at + 8]);
        if (offset + length > (16u << 20))
            return std::nullopt; // no probe's flash at all
        fits = fits && offset + length <= flashSize;
        at += 12;
        if (kind == 'W' && file.size() - at < length)
            break; // the last record cut short: never happened
        for (std::uint64_t i = 0; i < length && fits; ++i)
            flash[offset + i] = kind == 'E' ? 0xFF : file[at + i];
        if (kind == 'W')
            at += length;
    }
    if (savedFor != productId || !fits)
        return std::nullopt;
    return flash;
}

std::optional<Bytes> modelOldStateFile(const Bytes& file, const std::string& serial, std::uint16_t productId,
                                       std::size_t flashSize)
{
    const nlohmann::json root = nlohmann::json::parse(file.begin(), file.end(), nullptr, false);
    if (!root.is_object() || !root.contains(serial))
        return std::nullopt;
    const nlohmann::json& entry = root[serial];
    if (!entry.is_object() || !entry.contains("productId") || !entry["productId"].is_number_unsigned() ||
        entry["productId"].get<std::uint64_t>() != productId || !entry.contains("flash") ||
        !entry["flash"].is_string())
        return std::nullopt;
    const std::string hex = entry["flash"].get<std::string>();
    if (hex.size() % 2 != 0 || hex.size() / 2 > flashSize)
        return std::nullopt;
    Bytes flash(flashSize, 0xFF);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        flash[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : flash[i / 2] + digit);
    }
    return flash;
}

struct Process {
    explicit Process(const fs::path& path) : file(bus, path)
    {
        file.setReporter([](const std::string& line) { FUZZ_CHECK(line.find('\n') == std::string::npos); });
        file.refresh();
    }
    const Bytes& flash(const char* serial) const { return bus.findBySerial(serial)->flashMemory().bytes(); }

    sim::UsbBus bus;
    sim::BenchFile file;
};

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    emu::Clock::instance().useVirtualTime();
    emu::Clock::instance().clearEvents();
    fuzzsupport::FuzzInput input(data, size);
    const int choice = input.u8() % 3;
    const Bytes file = input.rest();

    const fs::path& dir = fuzzsupport::scratchDirectory();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove_all(entry.path(), ignored);
    std::ofstream(dir / "bench.json") << bench;

    Process running(dir / "bench.json");
    std::map<std::string, Bytes> before;
    for (const char* serial : serials)
        before[serial] = running.flash(serial);

    fs::path written = dir / "state.json";
    if (choice > 0) {
        fs::create_directory(dir / "state.json.d");
        written = dir / "state.json.d" / (std::string(serials[choice - 1]) + ".flash");
    }
    {
        std::ofstream out(written, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    // What each probe is to hold once the file is read: nullopt, what it held.
    std::map<std::string, std::optional<Bytes>> expected;
    for (const char* serial : serials) {
        const sim::Probe& probe = *running.bus.findBySerial(serial);
        const std::size_t flashSize = probe.variant().flashSize;
        if (choice == 0)
            expected[serial] = modelOldStateFile(file, serial, probe.productId(), flashSize);
        else if (serial == std::string(serials[choice - 1]))
            expected[serial] = modelOwnFile(file, probe.productId(), flashSize);
    }

    // A program that runs takes up a probe's own file at its next enumeration; the
    // old state file is read only for probes that come onto the bench.
    running.file.refresh();
    for (const char* serial : serials) {
        const auto& want = expected[serial];
        FUZZ_CHECK(running.flash(serial) == (want && choice > 0 ? *want : before[serial]));
    }
    // A program that starts now reads whichever it is.
    {
        const Process starting(dir / "bench.json");
        for (const char* serial : serials) {
            const auto& want = expected[serial];
            FUZZ_CHECK(starting.flash(serial) == (want ? *want : before[serial]));
        }
    }
    FUZZ_CHECK(readFile(written) == file); // read, never replaced
    return 0;
}
