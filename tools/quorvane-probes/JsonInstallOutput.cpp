// JSON lines of an installation run; the names here are the schema docs/console-tool.md documents.
#include "JsonInstallOutput.h"

#include "ProbeJson.h"

using json = nlohmann::ordered_json;

// phaseNamed searches these same names, so writing and reading cannot drift apart when one is
// changed here.
const char* phaseName(InstallPhase phase)
{
    switch (phase) {
    case InstallPhase::readInfo:
        return "readInfo";
    case InstallPhase::connect:
        return "connect";
    case InstallPhase::erase:
        return "erase";
    case InstallPhase::download:
        return "download";
    case InstallPhase::verify:
        return "verify";
    }
    return "";
}

const char* statusName(ProbeStatus status)
{
    switch (status) {
    case ProbeStatus::installed:
        return "installed";
    case ProbeStatus::upToDate:
        return "up-to-date";
    case ProbeStatus::unsupported:
        return "unsupported";
    case ProbeStatus::refused:
        return "refused";
    case ProbeStatus::failed:
        return "failed";
    case ProbeStatus::stopped:
        return "stopped";
    }
    return "";
}

// The enumerations run without gaps from their first value to their last.
std::optional<InstallPhase> phaseNamed(const std::string& name)
{
    // The bound is the last enumerator. A phase added after `verify` would be written by phaseName
    // but not recognised here until the bound moves with it.
    for (int i = 0; i <= static_cast<int>(InstallPhase::verify); ++i)
        if (name == phaseName(static_cast<InstallPhase>(i)))
            return static_cast<InstallPhase>(i);
    return std::nullopt;
}

std::optional<ProbeStatus> statusNamed(const std::string& name)
{
    // As in phaseNamed, the bound must stay the last enumerator. The names compared are those of
    // single results: "up-to-date" is found, while the summary's key "upToDate" gives nullopt.
    for (int i = 0; i <= static_cast<int>(ProbeStatus::stopped); ++i)
        if (name == statusName(static_cast<ProbeStatus>(i)))
            return static_cast<ProbeStatus>(i);
    return std::nullopt;
}

namespace {

// The ordered JSON type keeps insertion order, so "schema" and "event" come first on each line
// built from this.
json event(const char* name)
{
    return {{"schema", probesJsonSchema}, {"event", name}};
}

// An event about one probe: with several installed at the same time, its serial number
// tells whose it is.
json probeEvent(const char* name, const std::string& serial)
{
    json line = event(name);
    line["serial"] = serial;
    return line;
}

json imageJson(const ImageSource& image)
{
    json result = firmwareJson(image.version);
    result["source"] = image.path.empty() ? "built-in" : "file";
    // Both arms are wrapped in json because a conditional needs one common type. The key stays
    // present with null for a built-in image, so readers need not test for a missing key.
    result["path"] = image.path.empty() ? json(nullptr) : json(image.path);
    result["sha256"] = image.sha256.empty() ? json(nullptr) : json(image.sha256);
    return result;
}

} // namespace

// `seconds` must be callable, as it is called right here. Without this call `advanced` does no
// holding back and writes each progress line the default way.
void JsonInstallOutput::holdProgress(std::function<double()> seconds, double interval)
{
    seconds_ = std::move(seconds);
    interval_ = interval;
    flushed_ = seconds_();
}

void JsonInstallOutput::write(const json& line)
{
    writeJson(out_, line);
    // Any line written here restarts the progress interval. Progress lines still held in the
    // stream come out ahead of it, since both use the same stream.
    if (seconds_)
        flushed_ = seconds_();
}

void JsonInstallOutput::starting(const UsbDeviceInfo& device, const FirmwareImageEntry& /*row*/,
                                 const ImageSource& image)
{
    // Kept for the phase, progress, note and stopping events, whose calls do not name the probe;
    // `starting` therefore has to come before them.
    serial_ = device.serialNumber();
    json line = probeEvent("start", serial_);
    line["probe"] = probeJson(device);
    line["image"] = imageJson(image);
    write(line);
}

void JsonInstallOutput::phase(InstallPhase phase, const std::string& text, std::uint64_t total)
{
    // `advanced` receives only the bytes done, so it takes the phase and the total from here.
    phase_ = phase;
    total_ = total;
    json line = probeEvent("phase", serial_);
    line["phase"] = phaseName(phase);
    line["text"] = text;
    line["total"] = total > 0 ? json(total) : json(nullptr);
    line["units"] = total > 0 ? json("bytes") : json(nullptr);
    write(line);
}

void JsonInstallOutput::advanced(std::uint64_t done)
{
    json line = probeEvent("progress", serial_);
    line["phase"] = phaseName(phase_);
    line["done"] = done;
    line["total"] = total_;
    if (!seconds_)
        return writeJson(out_, line);
    writeJson(out_, line, false, false);
    // Held lines are delayed, not dropped. With an interval of 0.25 and the last flush at 10.00,
    // chunks at 10.10 and 10.20 stay in the stream's buffer, and one at 10.26 sends all three. No
    // timer does this: a held line waits for a later write or flush, or for the buffer to fill.
    if (const double now = seconds_(); now - flushed_ >= interval_) {
        out_.flush();
        flushed_ = now;
    }
}

void JsonInstallOutput::note(const std::string& text)
{
    json line = probeEvent("note", serial_);
    line["text"] = text;
    write(line);
}

void JsonInstallOutput::stopping()
{
    write(probeEvent("stopping", serial_));
}

void JsonInstallOutput::result(const ProbeResult& result)
{
    // The serial number comes from the result and not from `serial_`, because a probe stopped
    // before its turn gets a result without a `starting` call.
    json line = probeEvent("result", result.device.serialNumber());
    line["probe"] = probeJson(result.device);
    line["status"] = statusName(result.status);
    line["ok"] = statusIsSuccess(result.status);
    line["previous"] = result.previous ? firmwareJson(*result.previous) : json(nullptr);
    line["image"] = result.image ? imageJson(*result.image) : json(nullptr);
    // The message can also say why a probe was left alone, so a text here does not by itself mean
    // failure; "ok" tells that.
    line["error"] = result.message.empty() ? json(nullptr) : json(result.message);
    write(line);
}

void JsonInstallOutput::summary(const std::vector<ProbeResult>& results)
{
    json line = event("summary");
    bool ok = true;
    // This list sets both the order of the keys and which statuses are counted, so a new status
    // must be added here too. Two installed probes and one failed give installed 2, failed 1, the
    // other counts 0, probes 3 and ok false.
    for (ProbeStatus status : {ProbeStatus::installed, ProbeStatus::upToDate, ProbeStatus::unsupported,
                               ProbeStatus::refused, ProbeStatus::failed, ProbeStatus::stopped}) {
        std::size_t n = 0;
        for (const ProbeResult& r : results)
            n += r.status == status ? 1 : 0;
        // "up-to-date" is a status; as a count it is a key like the others.
        line[status == ProbeStatus::upToDate ? "upToDate" : statusName(status)] = n;
    }
    // With no results at all, `ok` stays true.
    for (const ProbeResult& r : results)
        ok = ok && statusIsSuccess(r.status);
    line["probes"] = results.size();
    line["ok"] = ok;
    // A run installs one image file into every probe (or each probe's built-in image).
    line["image"] = nullptr;
    // The first result with a file path speaks for the whole run. If none has one, "image" stays
    // null, which is also what a run with built-in images shows.
    for (const ProbeResult& r : results)
        if (r.image && !r.image->path.empty()) {
            line["image"] = imageJson(*r.image);
            break;
        }
    writeJson(out_, line);
}
