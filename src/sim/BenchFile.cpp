// Applying a bench file to the bus, and the state file.
#include "sim/BenchFile.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/emulated/Modules.h"
#include "sim/HidDevice.h"
#include "sim/LibusbDevice.h"
#include "sim/WinUsbDevice.h"
#include "sim/replay/BenchReplays.h"

namespace sim {

namespace {

// The bench's UTF-8 (checked by the JSON parser) as the UTF-16 hid.dll answers with.
std::u16string utf16Of(const std::string& text)
{
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the sequence's length and the top bits of the code point. For
        // the bytes E2 82 AC, 0xE2 is below 0xF0, so the length is 3 and the mask leaves 2; the
        // two bytes that follow add six bits each, giving 0x20AC.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += length;
        // UTF-16 needs two units above 0xFFFF. For 0x1F600 the subtraction leaves 0xF600, whose
        // upper bits (0x3D) give 0xD83D and whose lower ten (0x200) give 0xDE00.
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

// A string the bench leaves out stays nullopt, so it is not confused with one given as empty.
std::optional<std::u16string> utf16Of(const std::optional<std::string>& text)
{
    return text ? std::optional<std::u16string>(utf16Of(*text)) : std::nullopt;
}

} // namespace

// Nothing is read until refresh(). The bus is held by reference and still used by the destructor,
// so it must outlive this object.
BenchFile::BenchFile(UsbBus& bus, std::filesystem::path path) : bus_(bus), path_(std::move(path)) {}

BenchFile::~BenchFile()
{
    // Each replay says how it ended, and leaves the bus with the file that reports for it.
    endReplays();
    saveState();
    // The hooks capture this object while the probes can stay on the bus after it, so a later
    // flash change would otherwise call into a destroyed BenchFile.
    for (Probe* probe : bus_.probes())
        probe->flashMemory().setChangeHook({});
    withholdLibraries({});
}

void BenchFile::refresh()
{
    // With an error_code these calls report failure instead of throwing. The size is asked for
    // only once the time was read, so the single check of failure below covers both.
    std::error_code failure;
    const auto stamp = std::filesystem::last_write_time(path_, failure);
    const auto size = failure ? 0 : std::filesystem::file_size(path_, failure);
    if (failure) {
        error_ = path_.string() + ": cannot be read";
        // Without a stamp the file is read as soon as it can be, even if it comes back with the
        // same time and size.
        stamp_.reset();
    } else if (!stamp_ || *stamp_ != stamp || size != size_) {
        // Noted before parsing, so a file that does not parse is not parsed again until it
        // changes; error_ keeps its problem meanwhile.
        stamp_ = stamp;
        size_ = size;
        std::ifstream file(path_, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string problem;
        if (auto config = parseBenchConfig(text.str(), problem)) {
            error_.clear();
            // What could not be saved goes out before probes are replaced or the
            // state moves elsewhere.
            saveState();
            if (config->statePath != config_.statePath) {
                // The state is replaced only when its path changes, so other edits keep its lock
                // file, its open writers and its memory of what it has reported.
                state_.reset();
                if (!config->statePath.empty())
                    state_ = std::make_unique<BenchState>(path_.parent_path(), config->statePath,
                                                          [this](const std::string& line) {
                                                              if (report_)
                                                                  report_("bench state " + line);
                                                          });
            }
            config_ = std::move(*config);
            withholdLibraries(config_.libraries);
            apply(config_);
            applyReplays(config_);
        } else {
            error_ = path_.string() + ": " + problem;
        }
    }
    // Done even when the bench file is unchanged or unreadable. Saving comes before taking up, so
    // that a change made here gets its chance to reach the disk first.
    saveState();
    takeUpOtherProcesses();
    // A program that keeps running (the window, watch) hears at its next listing that it
    // reached a trace's end.
    for (const auto& probe : replays_)
        probe->sayIfComplete();
}

void BenchFile::apply(const BenchConfig& config)
{
    std::map<std::string, std::string> wanted;
    for (const BenchProbe& entry : config.probes)
        wanted[entry.spec.serial] = entry.source;
    // A probe goes when its serial is no longer named or its entry's source differs from the one
    // applied. In the second case the next loop no longer finds it and plugs it anew.
    for (Probe* probe : bus_.probes()) {
        const auto it = wanted.find(probe->serial());
        if (it == wanted.end() || applied_[probe->serial()] != it->second) {
            applied_.erase(probe->serial());
            appliedSettings_.erase(probe->serial());
            kept_.erase(probe->serial());
            bus_.remove(*probe);
        }
    }
    for (const BenchProbe& entry : config.probes) {
        Probe* probe = bus_.findBySerial(entry.spec.serial);
        if (!probe) {
            probe = &bus_.plug(entry.spec);
            attachTransports(*probe, entry.transports);
            if (state_ && loadSaved(*probe))
                bus_.replug(*probe); // power up again with what the flash holds
            // The revision is noted after loading, so loaded flash does not count as a change to
            // save. The hook below is set later still, for the same reason.
            kept_[entry.spec.serial] = Kept{probe->flashMemory().revision(), false};
            probe->flashMemory().setChangeHook([this, probe](std::uint32_t offset, std::uint32_t length) {
                flashChanged(*probe, offset, length);
            });
            applied_[entry.spec.serial] = entry.source;
            appliedSettings_[entry.spec.serial] = entry.settings;
        }
        // A probe plugged just above has its settings recorded already. This is for one kept
        // because its source is unchanged: new faults and timing reach it without plugging it
        // anew.
        if (appliedSettings_[entry.spec.serial] != entry.settings) {
            probe->applyFaults(entry.spec.faults);
            probe->timing() = entry.spec.timing;
            appliedSettings_[entry.spec.serial] = entry.settings;
        }
        // Compared with the probe's present state, not with the previous bench, so a probe
        // unplugged some other way is put back when the bench is next applied, if its entry has it
        // plugged.
        if (entry.plugged != probe->plugged()) {
            if (entry.plugged)
                bus_.replug(*probe);
            else
                bus_.unplug(*probe);
        }
    }
}

void BenchFile::applyReplays(const BenchConfig& config)
{
    // Replays follow their entries as a whole: any change of them starts every replay
    // afresh from its trace's beginning, each one first saying how it ended.
    std::vector<std::string> sources;
    for (const BenchReplay& entry : config.replays)
        sources.push_back(entry.source);
    // The comparison includes order, so swapping two entries also restarts the replays, while
    // edits elsewhere in the bench leave them running.
    if (sources == replaySources_)
        return;
    endReplays();
    replaySources_ = sources;
    std::set<std::string> simulated;
    for (const BenchProbe& probe : config.probes)
        simulated.insert(probe.spec.serial);
    const auto say = [this](const std::string& line) {
        if (report_)
            report_(line);
    };
    for (replay::BenchReplayProbe& chosen :
         replay::readBenchReplays(config.replays, simulated, path_.parent_path(), say).probes) {
        // Ownership is shared with the bus; the pointer kept here serves sayIfComplete() and
        // finish().
        replays_.push_back(std::make_shared<replay::ReplayedProbe>(std::move(chosen.probe), chosen.traceName,
                                                                   emu::Clock::instance(), say));
        bus_.addReplay(replays_.back());
    }
}

void BenchFile::endReplays()
{
    for (const auto& probe : replays_) {
        probe->finish();
        bus_.removeReplay(*probe);
    }
    replays_.clear();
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
    // What was withheld is given back before withheld_ is overwritten, since that map is the only
    // record of it. An empty map therefore gives back everything and takes nothing.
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

// Needs state_ to be set; both callers check it first.
bool BenchFile::loadSaved(Probe& probe)
{
    Flash& flash = probe.flashMemory();
    const std::optional<SavedFlash> saved = state_->load(probe.serial(), probe.productId(), flash.size());
    if (!saved)
        return false;
    // The saved bytes may be fewer than the flash holds, so erasing first keeps old contents from
    // surviving beyond their end.
    flash.eraseAll();
    flash.load(flash.base(), saved->bytes);
    return true;
}

void BenchFile::flashChanged(Probe& probe, std::uint32_t offset, std::uint32_t length)
{
    if (!state_)
        return;
    const Flash& flash = probe.flashMemory();
    Kept& kept = kept_[probe.serial()];
    // This change is the one revision since the last save, unless an earlier one could
    // not be saved or the flash was set up some other way: then it all goes out.
    const bool onlyThisChange = !kept.unsaved && kept.revision + 1 == flash.revision();
    // Last saved at revision 7 and now at 8, only the range goes out; at 9, or after a failed
    // save, the whole flash does.
    const bool saved = onlyThisChange
                           ? state_->saveChange(probe.serial(), probe.productId(), flash.bytes(), offset, length)
                           : state_->saveWhole(probe.serial(), probe.productId(), flash.bytes());
    // After a failure the revision stays behind as well, and saveState() tries again at the next
    // refresh.
    kept.unsaved = !saved;
    if (saved)
        kept.revision = flash.revision();
}

void BenchFile::saveState()
{
    if (!state_)
        return;
    for (Probe* probe : bus_.probes()) {
        Kept& kept = kept_[probe->serial()];
        const Flash& flash = probe->flashMemory();
        if (!kept.unsaved && kept.revision == flash.revision())
            continue;
        // The ranges of missed changes are not remembered, so only the whole flash is sure to
        // include them.
        kept.unsaved = !state_->saveWhole(probe->serial(), probe->productId(), flash.bytes());
        if (!kept.unsaved)
            kept.revision = flash.revision();
    }
}

void BenchFile::takeUpOtherProcesses()
{
    if (!state_)
        return;
    for (Probe* probe : bus_.probes()) {
        Kept& kept = kept_[probe->serial()];
        // A change of this process's that is still to be saved stays as it is.
        if (kept.unsaved || kept.revision != probe->flashMemory().revision() ||
            !state_->changedElsewhere(probe->serial()))
            continue;
        // An unplugged probe gets the new flash too, but stays unplugged.
        if (loadSaved(*probe) && probe->plugged())
            bus_.replug(*probe); // the probe comes back with what the other program left
        // Loading changes the flash's revision; noting it here keeps saveState() from writing
        // another process's work back as this one's.
        kept.revision = probe->flashMemory().revision();
    }
}

} // namespace sim
