// What an installation run tells its user, probe by probe, and the interface through
// which the text and JSON forms of that output receive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/UsbDeviceInfo.h"

struct FirmwareImageEntry;
struct LoaderInfo;

// A firmware version as a loader reports it or an image header holds it.
struct FirmwareVersion {
    bool present = false;   // false: no valid firmware installed (or no valid image)
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::string text;       // the build text up to its NUL

    static FirmwareVersion installed(const LoaderInfo& info);
    // Present for an image the device page accepts (64 bytes or more, the magic first).
    static FirmwareVersion ofImage(const std::uint8_t* image, std::size_t size);

    std::string display() const; // "2.14 - Build: ...", or "not installed"
};

// Where the image being installed comes from.
struct ImageSource {
    std::string path;        // empty: the built-in image of the probe's row
    FirmwareVersion version;
    std::string sha256;      // of the bytes installed, 64 hex digits
};

enum class ProbeStatus {
    installed,
    upToDate,     // already had the image's version; left alone
    unsupported,  // a variant the updater carries no image for; left alone
    refused,      // the image does not suit the probe, or would downgrade without --force
    failed,       // the installation failed on the device
    stopped,      // not reached: the user asked to stop first
};

// A status counts as success unless something the user asked for did not happen.
bool statusIsSuccess(ProbeStatus status);

// The installation steps a front end can show.
enum class InstallPhase { readInfo, connect, erase, download, verify };

struct ProbeResult {
    UsbDeviceInfo device;
    const FirmwareImageEntry* row = nullptr;  // null: unsupported
    ProbeStatus status = ProbeStatus::failed;
    std::optional<FirmwareVersion> previous;  // what the probe held, once read
    std::optional<ImageSource> image;         // what was (to be) installed
    std::string message;                      // the exact error text, or why it was left alone
};

class InstallOutput {
public:
    virtual ~InstallOutput() = default;

    // A probe's installation begins; nothing has been read from it yet.
    virtual void starting(const UsbDeviceInfo& device, const FirmwareImageEntry& row, const ImageSource& image) = 0;
    // A step begins; `total` bytes for the chunked tasks, 0 for the others.
    virtual void phase(InstallPhase phase, const std::string& text, std::uint64_t total) = 0;
    // Bytes of the current chunked task done so far.
    virtual void advanced(std::uint64_t done) = 0;
    // Something said before anything is written (reinstalling, downgrading with --force).
    virtual void note(const std::string& text) = 0;
    // The user asked to stop: said once, while a probe is being installed.
    virtual void stopping() = 0;
    // How a probe ended; closes whatever `starting` opened.
    virtual void result(const ProbeResult& result) = 0;
    // After every probe of --all or watch.
    virtual void summary(const std::vector<ProbeResult>& results) = 0;
};

// "0412ABCD Quorvane Granite: installed 2.14 - Build: ...": a result on one line.
std::string resultLine(const ProbeResult& result);
