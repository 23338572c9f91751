// The commands of quorvane-probes over the device layer and the installation sequence.
#include "ProbesTool.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "InstallReporter.h"
#include "ProbeSelection.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"
#include "platform/DeviceLocation.h"

namespace {

// A mistake on the command line: exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* const usageText =
    "usage: quorvane-probes list             the attached Quorvane probes\n"
    "       quorvane-probes info [SERIAL]    installed and built-in firmware of a probe\n"
    "       quorvane-probes install [SERIAL] erase, write and verify the built-in firmware\n"
    "SERIAL may be left out when exactly one probe is attached.\n"
    "Probes are those attached to this computer (on Linux through libusb-1.0; the\n"
    "README's Install section has the udev rule that gives access to them). Off\n"
    "Windows, QUORVANE_SIM=BENCH.json uses that bench file's simulated probes instead,\n"
    "and QUORVANE_USB_TRACE=FILE writes every USB transfer to FILE as JSON lines.\n";

const char* variantName(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    return row ? row->name : "unsupported";
}

// "major.minor - text" of the image the updater carries for the row.
std::string builtInVersion(const FirmwareImageEntry& row)
{
    if (!isAcceptedFirmwareImage(row.image, row.imageSize))
        return "invalid firmware image";
    const auto header = decodeFirmwareImageHeader(row.image, row.imageSize);
    return header ? printable(firmwareVersionDisplayText(*header)) : "invalid firmware image";
}

std::string installedVersion(const LoaderInfo& info)
{
    if (!info.firmwarePresent())
        return "not installed";
    return printable(formatFirmwareVersion(info.firmwareMajor, info.firmwareMinor, info.firmwareDescription.data(),
                                           info.firmwareDescription.size()));
}

int listProbes(std::ostream& out)
{
    const std::vector<UsbDeviceInfo> probes = attachedProbes();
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
        throw HException("probe " + printable(device.serialNumber()) + " (product id " +
                         std::to_string(device.productId) + ") is not supported");
    return {device, row};
}

std::unique_ptr<HDataLink> openLink(const UsbDeviceInfo& device)
{
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(InstallationSequence::linkTimeoutMs);
    return link;
}

int showInfo(const std::string& serial, std::ostream& out)
{
    const Target target = chooseTarget(serial);
    LoaderInfo info;
    loaderGetInfo(openLink(target.device).get(), info);
    out << "variant:            " << target.row->name << "\n"
        << "serial number:      " << printable(target.device.serialNumber()) << "\n"
        << "product id:         " << target.device.productId << "\n"
        << "loader version:     " << info.loaderMajor << "." << info.loaderMinor << "\n"
        << "installed firmware: " << installedVersion(info) << "\n"
        << "built-in firmware:  " << builtInVersion(*target.row) << "\n";
    return 0;
}

int install(const std::string& serial, std::ostream& out)
{
    const Target target = chooseTarget(serial);
    const FirmwareImageEntry& row = *target.row;
    if (!isAcceptedFirmwareImage(row.image, row.imageSize))
        throw HException("the built-in image for " + std::string(row.name) + " is not a valid firmware image");
    out << "Installing firmware " << builtInVersion(row) << " on " << row.name << " " << printable(target.device.serialNumber())
        << "\n";

    InstallReporter reporter(out);
    try {
        // As the device page does: what the loader reports decides how to connect.
        reporter.begin("Reading installed firmware");
        std::unique_ptr<HDataLink> link = openLink(target.device);
        LoaderInfo info;
        loaderGetInfo(link.get(), info);
        reporter.begin("Connecting to the loader");
        InstallationSequence sequence([&reporter](int step, int steps, const char* taskdesc, const char* units) {
            reporter.progress(step, steps, taskdesc, units);
        });
        sequence.run(row, target.device, !info.firmwarePresent(), link);
        reporter.finish();
    } catch (const HException&) {
        reporter.abandon();
        throw;
    }
    out << "Installed firmware " << builtInVersion(row) << ".\n";
    return 0;
}

// The optional SERIAL of info and install.
std::string serialArgument(const std::vector<std::string>& args)
{
    if (args.size() > 2)
        throw UsageError("too many arguments for " + args[0]);
    if (args.size() < 2)
        return {};
    const std::string& serial = args[1];
    if (serial.empty())
        throw UsageError("empty serial number");
    if (serial.front() == '-')
        throw UsageError("unknown option " + printable(serial));
    return serial;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out)
{
    if (args.empty())
        throw UsageError("missing command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        out << usageText;
        return 0;
    }
    if (command == "list") {
        if (args.size() > 1)
            throw UsageError("list takes no arguments");
        return listProbes(out);
    }
    if (command == "info")
        return showInfo(serialArgument(args), out);
    if (command == "install")
        return install(serialArgument(args), out);
    throw UsageError("unknown command '" + printable(command) + "'");
}

} // namespace

int runProbesTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    try {
        return dispatch(args, out);
    } catch (const UsageError& e) {
        err << "quorvane-probes: " << e.what() << " (see quorvane-probes --help)\n";
        return 2;
    } catch (const HException& e) {
        err << "quorvane-probes: " << printable(e.message()) << "\n";
        return 1;
    }
}
