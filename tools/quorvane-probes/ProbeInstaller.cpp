// One probe's installation: support, image fit and version checks before anything is
// written, then the installation sequence with its progress passed on.
#include "ProbeInstaller.h"

#include <cstring>
#include <memory>

#include "BuildConstants.h"
#include "ProbeSelection.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFile.h"
#include "firmware/FirmwareImageFit.h"
#include "firmware/FirmwareImageHeader.h"
#include "firmware/Sha256.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/InstallationSequence.h"

namespace {

// get-info carries only the first 36 bytes of the installed build text (reply bytes 41-76).
constexpr std::size_t reportedTextLength = 36;

// How the image stands to what the probe holds.
enum class Step { install, same, older };

Step compare(const FirmwareVersion& installed, const FirmwareVersion& image)
{
    if (!installed.present)
        return Step::install;
    if (installed.major != image.major || installed.minor != image.minor)
        return (installed.major > image.major || (installed.major == image.major && installed.minor > image.minor))
                   ? Step::older
                   : Step::install;
    // Same number, another build text: a different build, installed like an upgrade.
    return installed.text == image.text.substr(0, reportedTextLength) ? Step::same : Step::install;
}

InstallPhase phaseOf(const char* taskdesc)
{
    if (std::strcmp(taskdesc, InstallationSequence::eraseText) == 0)
        return InstallPhase::erase;
    if (std::strcmp(taskdesc, InstallationSequence::downloadText) == 0)
        return InstallPhase::download;
    return InstallPhase::verify;
}

} // namespace

ImageFile readImageFile(const std::string& path)
{
    return {path, readFirmwareImageFile(path), {}};
}

std::string ProbeInstaller::abandonedText() const
{
    // Said where the user reads why the probe failed: what state it is left in, and the
    // command that recovers it (the loader stays and takes a new installation).
    const std::string again = "quorvane-probes install " + serial_;
    if (phase_ == InstallPhase::verify)
        return "abandoned at the user's request before the image was verified; run '" + again +
               "' to be sure of the probe's firmware";
    return "abandoned at the user's request; the probe is now without firmware and stays in its loader: run '" +
           again + "' to install it";
}

ProbeInstaller::ProbeInstaller(InstallOutput& output, InstallChoices choices, std::function<int()> stopRequests)
    : output_(output), choices_(std::move(choices)), stopRequests_(std::move(stopRequests))
{
}

ProbeResult ProbeInstaller::install(const UsbDeviceInfo& device)
{
    ProbeResult result;
    result.device = device;
    result.row = findFirmwareImage(device);
    const auto finish = [&](ProbeStatus status, std::string message) {
        result.status = status;
        result.message = std::move(message);
        output_.result(result);
        return result;
    };
    if (!result.row)
        return finish(ProbeStatus::unsupported, "probe " + printable(device.serialNumber()) + " (product id " +
                                                    std::to_string(device.productId) + ") is not supported");
    const FirmwareImageEntry& row = *result.row;

    ImageSource source;
    const std::uint8_t* image = row.image;
    std::size_t size = row.imageSize;
    if (choices_.image) {
        image = choices_.image->bytes.data();
        size = choices_.image->bytes.size();
        source.path = choices_.image->path;
    }
    if (choices_.image && !choices_.image->shownPath.empty())
        source.path = choices_.image->shownPath;
    source.version = FirmwareVersion::ofImage(image, size);
    source.sha256 = sha256Hex(image, size);
    result.image = source;
    if (choices_.image) {
        if (std::string mismatch = firmwareImageMismatch(row, image, size); !mismatch.empty())
            return finish(ProbeStatus::refused, source.path + " does not suit " + row.name + ": " + mismatch);
    } else if (!isAcceptedFirmwareImage(image, size)) {
        return finish(ProbeStatus::failed, "the built-in image for " + std::string(row.name) +
                                               " is not a valid firmware image");
    }

    serial_ = printable(device.serialNumber());
    // The probe is ours from here to the last disconnect, across the loader's restart and
    // the reopened link; one that another program holds is left untouched.
    probelock::ProbeLock lock = probelock::ProbeLock::tryTake(InstallationSequence::probeLockKey(device));
    if (lock.state() == probelock::ProbeLock::State::busy)
        // The window holds a probe for as long as it shows it, installing or not.
        return finish(ProbeStatus::failed,
                      InstallationSequence::inUseText(device, lock.heldBy()) +
                          (lock.heldBy().program == buildconstants::windowProgramName
                               ? "; install it from that window, or close the window and try again"
                               : "; try again once it has finished"));

    output_.starting(device, row, source);
    if (lock.state() == probelock::ProbeLock::State::unavailable)
        output_.note("Cannot lock the probe against other programs (" + lock.problem() + "); installing all the same.");
    try {
        // As the device page does: what the loader reports decides how to connect.
        output_.phase(InstallPhase::readInfo, "Reading installed firmware", 0);
        std::unique_ptr<HDataLink> link = openProbeLink(device);
        LoaderInfo info;
        loaderGetInfo(link.get(), info);
        result.previous = FirmwareVersion::installed(info);

        switch (compare(*result.previous, source.version)) {
        case Step::same:
            if (!choices_.force)
                return finish(ProbeStatus::upToDate, {});
            output_.note("Firmware " + source.version.display() + " is already installed; installing it again (--force).");
            break;
        case Step::older:
            if (!choices_.force)
                return finish(ProbeStatus::refused, printable(device.serialNumber()) + " has firmware " +
                                                        result.previous->display() + ", newer than " +
                                                        source.version.display() +
                                                        "; installing an older version needs --force");
            output_.note("Replacing firmware " + result.previous->display() + " with the older " +
                         source.version.display() + " (--force).");
            break;
        case Step::install:
            break;
        }

        output_.phase(InstallPhase::connect, "Connecting to the loader", 0);
        lastStep_ = 0;
        InstallationSequence sequence([this](int step, int steps, const char* taskdesc, const char*) {
            onProgress(step, steps, taskdesc);
        });
        sequence.run(row, device, !info.firmwarePresent(), link, image, static_cast<std::uint32_t>(size));
    } catch (const HException& e) {
        return finish(ProbeStatus::failed, e.message());
    }
    // What the probe now reports, read over a link opened afresh as the window's page
    // does after an installation: its loader must find the image it verified. (The same
    // transfers as the window's, so a trace of either replays through the other.)
    try {
        std::unique_ptr<HDataLink> link = openProbeLink(device);
        LoaderInfo info;
        loaderGetInfo(link.get(), info);
        const FirmwareVersion now = FirmwareVersion::installed(info);
        if (compare(now, source.version) != Step::same)
            return finish(ProbeStatus::failed, "installed and verified, but the probe now reports " +
                                                   (now.present ? "firmware " + now.display() : std::string("no firmware")));
    } catch (const HException& e) {
        return finish(ProbeStatus::failed, "installed and verified, but reading the probe back failed: " + e.message());
    }
    return finish(ProbeStatus::installed, {});
}

void ProbeInstaller::onProgress(int step, int steps, const char* taskdesc)
{
    if (taskdesc != nullptr) {
        lastStep_ = 0;
        phase_ = phaseOf(taskdesc);
        output_.phase(phase_, taskdesc, steps > 0 ? static_cast<std::uint64_t>(steps) : 0);
    } else {
        const auto done = static_cast<std::uint64_t>(step < 0 ? 0 : step);
        // A failing task drives its count to the total before it throws; a jump of more
        // than one chunk is that, not bytes written.
        if (done > lastStep_ + InstallationSequence::chunkSize)
            return;
        lastStep_ = done;
        output_.advanced(done);
    }
    const int stops = stopRequests_ ? stopRequests_() : 0;
    if (stops >= 1 && !toldStopping_) {
        toldStopping_ = true;
        output_.stopping();
    }
    if (stops >= 2 && !abandoned_) {
        abandoned_ = true;
        throw HException(abandonedText());
    }
}
