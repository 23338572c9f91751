// quorvane-probes info: one probe's loader, installed and built-in firmware.
#include "ProbesCommands.h"

#include <ostream>

#include "ProbeJson.h"
#include "ProbeSelection.h"
#include "link/HDataLink.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"

namespace probestool {

namespace {

// FirmwareVersion::display says "not installed" for an absent version, which fits what a probe
// holds but not an image this program carries, so a rejected image gets its own wording here. The
// JSON form does not go through this function.
std::string builtInDisplay(const FirmwareImageEntry& row)
{
    const FirmwareVersion version = FirmwareVersion::ofImage(row.image, row.imageSize);
    return version.present ? version.display() : "invalid firmware image";
}

} // namespace

int showInfo(const std::string& serial, bool json, std::ostream& out)
{
    const Target target = chooseTarget(serial);
    // Reading the loader opens the probe: not while another program has it.
    const probelock::ProbeLock lock = InstallationSequence::claimProbe(target.device);
    LoaderInfo info;
    // The link's owner is a temporary that lasts until the end of this statement, so the link
    // stays open for the whole read, and the output below works from the copy in `info`. The lock
    // is held until the function returns.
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
    // A probe without firmware is an answer like any other: the exit code is 0 in both forms.
    return 0;
}

} // namespace probestool
