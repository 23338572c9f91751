// Wording shared by the text forms of an installation's results.
#include "InstallOutput.h"

#include "ProbeSelection.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "loader/LoaderProtocol.h"

FirmwareVersion FirmwareVersion::installed(const LoaderInfo& info)
{
    if (!info.firmwarePresent())
        return {};
    return {true, info.firmwareMajor, info.firmwareMinor,
            firmwareVersionText(info.firmwareDescription.data(), info.firmwareDescription.size())};
}

FirmwareVersion FirmwareVersion::ofImage(const std::uint8_t* image, std::size_t size)
{
    // The decoded header is dereferenced below without a check of its own, so this test has to
    // come first.
    if (!isAcceptedFirmwareImage(image, size))
        return {};
    const FirmwareImageHeader header = *decodeFirmwareImageHeader(image, size);
    return {true, header.versionMajor, header.versionMinor,
            firmwareVersionText(header.versionText.data(), header.versionText.size())};
}

// Versions 2 and 14 with the text "Build: A" give "2.14 - Build: A". The minor number is not
// padded, so 2.4 and 2.40 are different versions, and an empty text leaves the separator at the
// end.
std::string FirmwareVersion::display() const
{
    if (!present)
        return "not installed";
    return printable(std::to_string(major) + "." + std::to_string(minor) + " - " + text);
}

bool statusIsSuccess(ProbeStatus status)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a status added later. A value outside the enumeration ends up as false.
    switch (status) {
    case ProbeStatus::installed:
    case ProbeStatus::upToDate:
    case ProbeStatus::unsupported:
        return true;
    case ProbeStatus::refused:
    case ProbeStatus::failed:
    case ProbeStatus::stopped:
        return false;
    }
    return false;
}

std::string resultLine(const ProbeResult& result)
{
    std::string line = printable(result.device.serialNumber()) + " " +
                       (result.row ? std::string(result.row->name)
                                   : "product id " + std::to_string(result.device.productId)) +
                       ": ";
    // Only the installed and up-to-date lines print this. A probe stopped before its turn has no
    // image, hence the empty fallback.
    const std::string version = result.image ? result.image->version.display() : std::string();
    switch (result.status) {
    case ProbeStatus::installed:
        return line + "installed " + version;
    case ProbeStatus::upToDate:
        return line + "up to date (" + version + ")";
    case ProbeStatus::unsupported:
        return line + "not supported";
    case ProbeStatus::refused:
        return line + "refused: " + printable(result.message);
    case ProbeStatus::failed:
        return line + "failed: " + printable(result.message);
    case ProbeStatus::stopped:
        // The result's message is left out here; the JSON form still carries it under "error".
        return line + "not installed: stopped by request";
    }
    return line;
}
