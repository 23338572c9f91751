// Applying a bench file to the bus, and the state file.
#include "sim/BenchFile.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/HexText.h"
#include "platform/emulated/Modules.h"
#include "sim/HidDevice.h"
#include "sim/LibusbDevice.h"
#include "sim/WinUsbDevice.h"

namespace sim {

namespace {

// Flash contents without the erased tail: what is worth saving.
std::vector<std::uint8_t> trimmed(const std::vector<std::uint8_t>& bytes)
{
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0xFF)
        --end;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// The bench's UTF-8 (checked by the JSON parser) as the UTF-16 hid.dll answers with.
std::u16string utf16Of(const std::string& text)
{
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
    }
    return wide;
}

std::optional<std::u16string> utf16Of(const std::optional<std::string>& text)
{
    return text ? std::optional<std::u16string>(utf16Of(*text)) : std::nullopt;
}

} // namespace

BenchFile::BenchFile(UsbBus& bus, std::filesystem::path path) : bus_(bus), path_(std::move(path)) {}

BenchFile::~BenchFile()
{
    saveState();
    withholdLibraries({});
}

std::filesystem::path BenchFile::statePath() const
{
    if (config_.statePath.empty())
        return {};
    const std::filesystem::path state(config_.statePath);
    return state.is_absolute() ? state : path_.parent_path() / state;
}

void BenchFile::refresh()
{
    std::error_code failure;
    const auto stamp = std::filesystem::last_write_time(path_, failure);
    const auto size = failure ? 0 : std::filesystem::file_size(path_, failure);
    if (failure) {
        error_ = path_.string() + ": cannot be read";
        stamp_.reset();
        return;
    }
    if (!stamp_ || *stamp_ != stamp || size != size_) {
        stamp_ = stamp;
        size_ = size;
        std::ifstream file(path_, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string problem;
        if (auto config = parseBenchConfig(text.str(), problem)) {
            error_.clear();
            saveState();
            config_ = std::move(*config);
            loadState();
            withholdLibraries(config_.libraries);
            apply(config_);
        } else {
            error_ = path_.string() + ": " + problem;
        }
    }
    saveState();
}

void BenchFile::apply(const BenchConfig& config)
{
    std::map<std::string, std::string> wanted;
    for (const BenchProbe& entry : config.probes)
        wanted[entry.spec.serial] = entry.source;
    for (Probe* probe : bus_.probes()) {
        const auto it = wanted.find(probe->serial());
        if (it == wanted.end() || applied_[probe->serial()] != it->second) {
            applied_.erase(probe->serial());
            appliedSettings_.erase(probe->serial());
            bus_.remove(*probe);
        }
    }
    for (const BenchProbe& entry : config.probes) {
        Probe* probe = bus_.findBySerial(entry.spec.serial);
        if (!probe) {
            probe = &bus_.plug(entry.spec);
            attachTransports(*probe, entry.transports);
            const auto state = saved_.find(entry.spec.serial);
            if (state != saved_.end() && state->second.productId == entry.spec.productId) {
                probe->flashMemory().eraseAll();
                probe->flashMemory().load(probe->variant().loadAddress, state->second.bytes);
                bus_.replug(*probe); // power up again with what the flash holds
            }
            savedRevision_[entry.spec.serial] = probe->flashMemory().revision();
            applied_[entry.spec.serial] = entry.source;
            appliedSettings_[entry.spec.serial] = entry.settings;
        }
        if (appliedSettings_[entry.spec.serial] != entry.settings) {
            probe->applyFaults(entry.spec.faults);
            probe->timing() = entry.spec.timing;
            appliedSettings_[entry.spec.serial] = entry.settings;
        }
        if (entry.plugged != probe->plugged()) {
            if (entry.plugged)
                bus_.replug(*probe);
            else
                bus_.unplug(*probe);
        }
    }
}

void BenchFile::attachTransports(Probe& probe, const BenchTransports& transports)
{
    if (transports.winUsb)
        attachWinUsb(probe);
    if (transports.libusb)
        attachLibusb(probe);
    if (transports.hid) {
        HidDeviceStrings strings;
        strings.manufacturer = utf16Of(transports.hid->manufacturer);
        strings.product = utf16Of(transports.hid->product);
        strings.serial = utf16Of(transports.hid->serial);
        attachHid(probe, std::move(strings));
    }
}

void BenchFile::withholdLibraries(const std::map<std::string, BenchLibrary>& libraries)
{
    for (const auto& [name, library] : withheld_) {
        if (library.missing)
            emu::withholdModule(name, false);
        for (const std::string& entryPoint : library.missingEntryPoints)
            emu::withholdEntryPoint(name, entryPoint, false);
    }
    withheld_ = libraries;
    for (const auto& [name, library] : withheld_) {
        if (library.missing)
            emu::withholdModule(name);
        for (const std::string& entryPoint : library.missingEntryPoints)
            emu::withholdEntryPoint(name, entryPoint);
    }
}

void BenchFile::loadState()
{
    saved_.clear();
    const std::filesystem::path path = statePath();
    if (path.empty())
        return;
    std::ifstream file(path);
    if (!file)
        return;
    // A damaged state file is ignored: the bench's firmware choices apply instead.
    const nlohmann::json root = nlohmann::json::parse(file, nullptr, false);
    if (!root.is_object())
        return;
    for (const auto& item : root.items()) {
        const auto& entry = item.value();
        if (!entry.is_object() || !entry.contains("productId") || !entry["productId"].is_number_unsigned() ||
            !entry.contains("flash") || !entry["flash"].is_string())
            continue;
        if (auto bytes = hextext::decode(entry["flash"].get<std::string>()))
            saved_[item.key()] = SavedFlash{static_cast<std::uint16_t>(entry["productId"].get<unsigned>()), *bytes};
    }
}

void BenchFile::saveState()
{
    const std::filesystem::path path = statePath();
    if (path.empty())
        return;
    bool changed = false;
    for (Probe* probe : bus_.probes()) {
        const std::uint64_t revision = probe->flashMemory().revision();
        if (savedRevision_[probe->serial()] != revision) {
            savedRevision_[probe->serial()] = revision;
            const auto& bytes = probe->flashMemory().bytes();
            const std::size_t offset = probe->variant().loadAddress - probe->flashMemory().base();
            saved_[probe->serial()] =
                SavedFlash{probe->productId(), trimmed(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end()))};
            changed = true;
        }
    }
    if (!changed)
        return;
    nlohmann::json root = nlohmann::json::object();
    for (const auto& [serial, flash] : saved_)
        root[serial] = {{"productId", flash.productId}, {"flash", hextext::encode(flash.bytes)}};
    // Write beside and rename, so a reader never sees half a file.
    const std::filesystem::path temporary = path.string() + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << root.dump() << '\n';
        if (!file)
            return;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
}

} // namespace sim
