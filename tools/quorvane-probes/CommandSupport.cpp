// What the commands of quorvane-probes share.
#include "ProbesCommands.h"

#include <algorithm>
#include <ostream>

#include "JsonInstallOutput.h"
#include "ProbeSelection.h"

namespace probestool {

namespace {

std::string unsupportedText(const UsbDeviceInfo& device)
{
    return "probe " + printable(device.serialNumber()) + " (product id " + std::to_string(device.productId) +
           ") is not supported";
}

} // namespace

Target chooseTarget(const std::string& serial)
{
    const UsbDeviceInfo device = selectProbe(attachedProbes(), serial);
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        throw HException(unsupportedText(device));
    return {device, row};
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

// After a probe's result: one that standard output could not show goes to standard
// error, which is often still the terminal when the output was a pipe.
void tellIfUnseen(const StopRequests& stops, const ProbeResult& result)
{
    if (stops.outputLost())
        stops.tell(result);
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

} // namespace probestool
