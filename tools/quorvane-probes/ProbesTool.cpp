// The commands of quorvane-probes over the device layer and the installation sequence.
#include "ProbesTool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <ostream>
#include <set>
#include <thread>

#include "BuildConstants.h"
#include "CommandLine.h"
#include "Coordinator.h"
#include "JsonInstallOutput.h"
#include "ParallelOutput.h"
#include "ProbeInstaller.h"
#include "ProbeJson.h"
#include "ProbeSelection.h"
#include "StopRequests.h"
#include "TextInstallOutput.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/Sha256.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Delay.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"
#include "platform/DeviceLocation.h"
#include "platform/PrivateDirectory.h"

namespace {

// watch looks for newly plugged-in probes as often as the window polls.
constexpr int watchPollMs = 1000;

// A worker's progress lines reach its coordinator together, at most this often (in
// seconds): a redrawn line per probe needs no more, and every line the coordinator
// reads costs it and its reading thread a wake-up.
constexpr double workerProgressInterval = 0.25;

const char* variantName(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    return row ? row->name : "unsupported";
}

std::string builtInDisplay(const FirmwareImageEntry& row)
{
    const FirmwareVersion version = FirmwareVersion::ofImage(row.image, row.imageSize);
    return version.present ? version.display() : "invalid firmware image";
}

int listProbes(bool json, std::ostream& out)
{
    const std::vector<UsbDeviceInfo> probes = attachedProbes();
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const UsbDeviceInfo& probe : probes)
            list.push_back(probeJson(probe));
        writeJson(out, {{"schema", probesJsonSchema}, {"command", "list"}, {"probes", list}}, true);
        return 0;
    }
    if (probes.empty()) {
        out << "no Quorvane probe attached\n";
        return 0;
    }
    struct Row {
        std::string productId, variant, serial, path;
    };
    std::vector<Row> rows{{"PRODUCT ID", "VARIANT", "SERIAL", "LOCATION"}};
    for (const UsbDeviceInfo& probe : probes)
        rows.push_back({std::to_string(probe.productId), variantName(probe), printable(probe.serialNumber()),
                        printable(deviceLocation(probe.devicePath()))});
    std::size_t widths[3] = {0, 0, 0};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], row.productId.size());
        widths[1] = std::max(widths[1], row.variant.size());
        widths[2] = std::max(widths[2], row.serial.size());
    }
    const auto padded = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size() + 2, ' ');
    };
    for (const Row& row : rows)
        out << padded(row.productId, widths[0]) << padded(row.variant, widths[1]) << padded(row.serial, widths[2])
            << row.path << "\n";
    return 0;
}

std::string unsupportedText(const UsbDeviceInfo& device)
{
    return "probe " + printable(device.serialNumber()) + " (product id " + std::to_string(device.productId) +
           ") is not supported";
}

// The chosen probe and its catalogue row; a probe the updater carries no image for is
// refused before any link is opened, as the device page does.
struct Target {
    UsbDeviceInfo device;
    const FirmwareImageEntry* row;
};

Target chooseTarget(const std::string& serial)
{
    const UsbDeviceInfo device = selectProbe(attachedProbes(), serial);
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw HException(unsupportedText(device));
    return {device, row};
}

int showInfo(const std::string& serial, bool json, std::ostream& out)
{
    const Target target = chooseTarget(serial);
    // Reading the loader opens the probe: not while another program has it.
    const probelock::ProbeLock lock = InstallationSequence::claimProbe(target.device);
    LoaderInfo info;
    loaderGetInfo(openProbeLink(target.device).get(), info);
    if (json) {
        writeJson(out,
                  {{"schema", probesJsonSchema},
                   {"command", "info"},
                   {"probe", probeJson(target.device)},
                   {"loader", {{"major", info.loaderMajor}, {"minor", info.loaderMinor}}},
                   {"installed", firmwareJson(FirmwareVersion::installed(info))},
                   {"builtIn", firmwareJson(FirmwareVersion::ofImage(target.row->image, target.row->imageSize))}},
                  true);
        return 0;
    }
    out << "variant:            " << target.row->name << "\n"
        << "serial number:      " << printable(target.device.serialNumber()) << "\n"
        << "product id:         " << target.device.productId << "\n"
        << "loader version:     " << info.loaderMajor << "." << info.loaderMinor << "\n"
        << "installed firmware: " << FirmwareVersion::installed(info).display() << "\n"
        << "built-in firmware:  " << builtInDisplay(*target.row) << "\n";
    return 0;
}

bool allSucceeded(const std::vector<ProbeResult>& results)
{
    return std::all_of(results.begin(), results.end(), [](const ProbeResult& r) { return statusIsSuccess(r.status); });
}

std::unique_ptr<InstallOutput> makeOutput(const ProbesCommandLine& line, TextInstallOutput::Style style,
                                          std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    if (line.json)
        return std::make_unique<JsonInstallOutput>(out);
    return std::make_unique<TextInstallOutput>(out, err, style, console.columns, console.seconds);
}

InstallChoices installChoices(const ProbesCommandLine& line)
{
    InstallChoices choices;
    choices.force = line.force;
    // Read and checked before any probe is looked at: a bad file is a mistake of its own.
    if (line.image)
        choices.image = readImageFile(*line.image);
    if (choices.image && line.imageSha256) {
        // A worker installs exactly what its coordinator read and checked, or nothing.
        if (sha256Hex(choices.image->bytes.data(), choices.image->bytes.size()) != *line.imageSha256)
            throw HException("the run's copy of the image is not the image the run checked; nothing was installed");
        choices.image->shownPath = line.imageShown.value_or(*line.image);
    }
    return choices;
}

// The image of a parallel run, read and checked once by the coordinator and handed to
// every worker as a private copy (in the user's private directory, readable by the user
// alone) together with its digest, which each worker checks before it installs: the
// file the user named may change during the run, the probes all get what was checked.
class RunImage {
public:
    explicit RunImage(const std::optional<ImageFile>& image)
    {
        if (!image)
            return;
        sha256_ = sha256Hex(image->bytes.data(), image->bytes.size());
        shown_ = image->path;
        std::string problem;
        const auto directory = files::privateRuntimeDirectory("quorvane", problem);
        std::error_code ignored;
        const std::filesystem::path base = directory ? *directory : std::filesystem::temp_directory_path(ignored);
        std::random_device random;
        char name[64];
        std::snprintf(name, sizeof name, "image-%08x%08x.bin", random(), random());
        copy_ = base / name;
        std::ofstream out(copy_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image->bytes.data()), static_cast<std::streamsize>(image->bytes.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(copy_, ignored);
            throw HException("cannot keep a copy of " + image->path + " for the run at " + copy_.string());
        }
    }
    ~RunImage()
    {
        std::error_code ignored;
        if (!copy_.empty())
            std::filesystem::remove(copy_, ignored);
    }
    RunImage(const RunImage&) = delete;
    RunImage& operator=(const RunImage&) = delete;

    // What every worker is told of the image.
    std::vector<std::string> workerArgs() const
    {
        if (copy_.empty())
            return {};
        return {"--image=" + copy_.string(), "--image-sha256=" + sha256_, "--image-shown=" + shown_};
    }

private:
    std::filesystem::path copy_;
    std::string sha256_;
    std::string shown_;
};

// After a probe's result: one that standard output could not show goes to standard
// error, which is often still the terminal when the output was a pipe.
void tellIfUnseen(const StopRequests& stops, const ProbeResult& result)
{
    if (stops.outputLost())
        stops.tell(result);
}

int installOne(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    const Target target = chooseTarget(line.serial);
    const auto output = makeOutput(line, TextInstallOutput::Style::single, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    const ProbeResult result = installer.install(target.device);
    tellIfUnseen(stops, result);
    // A stop request ends the command non-zero even when the probe in hand finished, so
    // that a script installing probe after probe stops too.
    return statusIsSuccess(result.status) && stops() == 0 ? 0 : 1;
}

// What every worker of a parallel run is told besides its probe.
std::vector<std::string> workerArgs(const ProbesCommandLine& line, const RunImage& image)
{
    std::vector<std::string> args;
    if (line.force)
        args.emplace_back("--force");
    for (std::string& arg : image.workerArgs())
        args.push_back(std::move(arg));
    return args;
}

std::unique_ptr<ParallelOutput> makeParallelOutput(const ProbesCommandLine& line, ProbeBoard::Style style,
                                                   std::ostream& out, std::ostream& err,
                                                   const ProbesConsole& console)
{
    if (line.json)
        return std::make_unique<JsonParallelOutput>(out);
    // A terminal that cannot redraw lines above the last one gets the lines of a pipe.
    const bool redraws = console.columns() > 0 && console.cursorMovement();
    std::function<int()> columns = console.columns;
    if (!redraws)
        columns = [] { return 0; };
    return std::make_unique<ProbeBoard>(out, err, style, columns, console.seconds);
}

int installAllInParallel(const ProbesCommandLine& line, const std::vector<UsbDeviceInfo>& probes, int jobs,
                         const InstallChoices& choices, std::ostream& out, std::ostream& err,
                         const ProbesConsole& console)
{
    const RunImage image(choices.image);
    const auto output = makeParallelOutput(line, ProbeBoard::Style::batch, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    std::vector<ProbeResult> results;
    {
        Coordinator coordinator(*output, workerArgs(line, image), jobs, stops, workerSilenceMs());
        for (const UsbDeviceInfo& probe : probes)
            coordinator.add(probe);
        coordinator.finish();
        results = coordinator.results();
    }
    output->summary(results);
    return allSucceeded(results) && stops() == 0 ? 0 : 1;
}

// A worker of a parallel run: the probe at one device path, as JSON lines on standard
// output. Its stop requests are its coordinator's; a signal of its own (it has none
// from the terminal) or output nobody reads counts as one at most, as a lost console,
// so only the coordinator can have it abandon a probe.
int installAsWorker(const ProbesCommandLine& line, std::ostream& out, std::ostream& err,
                    const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    std::optional<UsbDeviceInfo> device;
    for (const UsbDeviceInfo& probe : attachedProbes())
        if (probe.devicePath() == *line.worker)
            device = probe;
    if (!device)
        throw HException("the probe is no longer attached");
    JsonInstallOutput output(out);
    output.holdProgress(console.seconds, workerProgressInterval);
    // The loader's pauses (busy replies, the countdown before a reopen) last seconds
    // without a chunk done: the worker says it is alive through them, so that only a
    // single transfer can keep it silent, which the coordinator's deadline allows for.
    struct HookGuard {
        ~HookGuard() { setPauseHook({}); }
    } hookGuard;
    double lastAlive = console.seconds();
    setPauseHook([&] {
        const double now = console.seconds();
        if (now - lastAlive >= 1.0) {
            lastAlive = now;
            writeJson(out, {{"event", "alive"}});
        }
    });
    console.catchStops();
    const StopRequests stops(
        [&console] { return std::max(console.coordinatorRequests(), std::min(console.stopRequests(), 1)); }, out,
        err, true);
    ProbeInstaller installer(output, std::move(choices), [&stops] { return stops(); });
    return statusIsSuccess(installer.install(*device).status) ? 0 : 1;
}

int installAll(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    InstallChoices choices = installChoices(line);
    const std::vector<UsbDeviceInfo> probes = attachedProbes();
    if (probes.empty())
        throw HException("no Quorvane probe attached");
    const int jobs = line.jobs.value_or(std::min(static_cast<int>(probes.size()), maxJobs));
    if (jobs > 1)
        return installAllInParallel(line, probes, jobs, choices, out, err, console);
    const auto output = makeOutput(line, TextInstallOutput::Style::batch, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    std::vector<ProbeResult> results;
    for (const UsbDeviceInfo& probe : probes) {
        if (stops() > 0) {
            ProbeResult stopped;
            stopped.device = probe;
            stopped.row = findFirmwareImage(probe);
            stopped.status = ProbeStatus::stopped;
            stopped.message = "stopped by request before its turn";
            output->result(stopped);
            results.push_back(stopped);
            tellIfUnseen(stops, results.back());
            continue;
        }
        results.push_back(installer.install(probe));
        tellIfUnseen(stops, results.back());
    }
    output->summary(results);
    return allSucceeded(results) && stops() == 0 ? 0 : 1;
}

// watch with several probes at the same time: each poll queues the newly plugged probes,
// and the time to the next poll goes to the workers' events.
int watchInParallel(const ProbesCommandLine& line, int jobs, const InstallChoices& choices, std::ostream& out,
                    std::ostream& err, const ProbesConsole& console)
{
    const RunImage image(choices.image);
    const auto output = makeParallelOutput(line, ProbeBoard::Style::station, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    if (!line.json)
        out << "Waiting for Quorvane probes; Ctrl+C stops.\n" << std::flush;
    std::vector<ProbeResult> results;
    {
        Coordinator coordinator(*output, workerArgs(line, image), jobs, stops, workerSilenceMs());
        // Device paths seen at the last poll, as in watch one probe at a time; a probe
        // being installed stays seen even while its restart takes it off the bus.
        std::set<std::string> present;
        while (stops() == 0) {
            std::set<std::string> seen;
            for (const UsbDeviceInfo& probe : attachedProbes()) {
                seen.insert(probe.devicePath());
                if (present.count(probe.devicePath()) == 0 && !coordinator.inHand(probe.devicePath()))
                    coordinator.add(probe);
            }
            for (const std::string& path : present)
                if (coordinator.inHand(path))
                    seen.insert(path);
            present = std::move(seen);
            // Events until the next poll; once nothing is in hand, a plain wait.
            const auto pollStart = std::chrono::steady_clock::now();
            coordinator.run(watchPollMs);
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - pollStart)
                                   .count();
            if (spent < watchPollMs && stops() == 0)
                console.waitForStop(watchPollMs - static_cast<int>(spent));
        }
        coordinator.finish();
        results = coordinator.results();
    }
    output->summary(results);
    return allSucceeded(results) && !stops.outputLost() ? 0 : 1;
}

int watch(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    const int jobs = line.jobs.value_or(maxJobs);
    if (jobs > 1) // a bad image file is said before anything is watched
        return watchInParallel(line, jobs, installChoices(line), out, err, console);
    InstallChoices choices = installChoices(line);
    const auto output = makeOutput(line, TextInstallOutput::Style::station, out, err, console);
    console.catchStops();
    const StopRequests stops(console.stopRequests, out, err);
    ProbeInstaller installer(*output, std::move(choices), [&stops] { return stops(); });
    if (!line.json)
        out << "Waiting for Quorvane probes; Ctrl+C stops.\n" << std::flush;
    std::vector<ProbeResult> results;
    // Device paths seen at the last poll: a probe is new once it appears, and again
    // after it has been missing from a poll.
    std::set<std::string> present;
    while (stops() == 0) {
        std::set<std::string> seen;
        for (const UsbDeviceInfo& probe : attachedProbes()) {
            seen.insert(probe.devicePath());
            if (present.count(probe.devicePath()) == 0 && stops() == 0) {
                results.push_back(installer.install(probe));
                tellIfUnseen(stops, results.back());
            }
        }
        present = std::move(seen);
        console.waitForStop(watchPollMs);
    }
    output->summary(results);
    // Stopping is how watch ends; only output that went unseen makes it a failure.
    return allSucceeded(results) && !stops.outputLost() ? 0 : 1;
}

int dispatch(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    if (line.command == "help") {
        out << probesHelpText;
        return 0;
    }
    if (line.command == "version") {
        out << "quorvane-probes " << buildconstants::programVersion << "\n";
        return 0;
    }
    if (line.command == "list")
        return listProbes(line.json, out);
    if (line.command == "info")
        return showInfo(line.serial, line.json, out);
    if (line.command == "install" && line.worker)
        return installAsWorker(line, out, err, console);
    if (line.command == "install")
        return line.all ? installAll(line, out, err, console) : installOne(line, out, err, console);
    return watch(line, out, err, console);
}

// Fills what the caller left out with the behaviour of a pipe nobody interrupts.
ProbesConsole completed(ProbesConsole console)
{
    if (!console.columns)
        console.columns = [] { return 0; };
    if (!console.catchStops)
        console.catchStops = [] {};
    if (!console.stopRequests)
        console.stopRequests = [] { return 0; };
    if (!console.waitForStop)
        console.waitForStop = [](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return false;
        };
    if (!console.cursorMovement)
        console.cursorMovement = [] { return false; };
    if (!console.coordinatorRequests)
        console.coordinatorRequests = [] { return 0; };
    if (!console.seconds)
        console.seconds = [] {
            using namespace std::chrono;
            return duration<double>(steady_clock::now().time_since_epoch()).count();
        };
    return console;
}

} // namespace

int runProbesTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, ProbesConsole console)
{
    const bool json = wantsJson(args);
    std::string command;
    const auto fail = [&](const std::string& message, int code) {
        if (json)
            writeJson(out, errorJson(command, message, code));
        else
            err << "quorvane-probes: " << printable(message) << (code == 2 ? " (see quorvane-probes --help)" : "")
                << "\n";
        return code;
    };
    try {
        const ProbesCommandLine line = parseProbesCommandLine(args);
        command = line.command;
        return dispatch(line, out, err, completed(std::move(console)));
    } catch (const UsageError& e) {
        return fail(e.what(), 2);
    } catch (const HException& e) {
        return fail(e.message(), 1);
    }
}
