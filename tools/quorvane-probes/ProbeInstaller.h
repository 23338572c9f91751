// One probe's installation as quorvane-probes runs it: the checks that come before
// anything is written, then the installation sequence, reported to an InstallOutput.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "InstallOutput.h"

// An image read from a file, already found well-formed.
struct ImageFile {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string shownPath;  // what the user named, when `path` is the run's private copy
};

// Reads and checks an image file as quorvane-image info does, bounded by the largest
// flash of any probe (readFirmwareImageFile). Throws HException with a one-line reason
// when it cannot be read or is not a well-formed image.
ImageFile readImageFile(const std::string& path);

struct InstallChoices {
    bool force = false;              // reinstall the same version, or install an older one
    std::optional<ImageFile> image;  // instead of the built-in image of each probe's row
};

class ProbeInstaller {
public:
    // `stopRequests` counts the user's requests to stop: from the second on, the
    // installation in hand is abandoned at its next chunk.
    ProbeInstaller(InstallOutput& output, InstallChoices choices, std::function<int()> stopRequests);

    // Everything about one probe: unsupported probes, images that do not suit the
    // variant, and downgrades without --force are left untouched; an up-to-date probe
    // is left alone unless --force. Device failures come back as a failed result.
    ProbeResult install(const UsbDeviceInfo& device);

private:
    void onProgress(int step, int steps, const char* taskdesc);
    std::string abandonedText() const;

    InstallOutput& output_;
    InstallChoices choices_;
    std::function<int()> stopRequests_;
    std::uint64_t lastStep_ = 0;
    InstallPhase phase_ = InstallPhase::erase;
    std::string serial_;
    bool toldStopping_ = false;
    bool abandoned_ = false;
};
