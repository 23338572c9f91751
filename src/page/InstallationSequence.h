// Installing a firmware image through the loader: connect (reopening the link where the
// variant restarts into its loader), erase, write and verify in chunks, disconnect.
// Qt-free, so the device page and any other front end run the same steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class HDataLink;
struct FirmwareImageEntry;
struct UsbDeviceInfo;

class InstallationSequence {
public:
    static constexpr std::uint32_t chunkSize = 8192;
    static constexpr std::uint32_t reopenPauseMs = 1000;
    // Attempts to reopen and connect: a countdown from 10 that fails once it is 0.
    static constexpr int reopenCountdown = 10;
    static constexpr int linkTimeoutMs = 60000;

    static constexpr const char* eraseText = "Erasing memory, do not remove Quorvane";
    static constexpr const char* downloadText = "Downloading firmware, do not remove Quorvane";
    static constexpr const char* verifyText = "Verifying firmware";

    // step, steps (-1: unchanged), taskdesc (null: unchanged), units (null or "bytes").
    using Progress = std::function<void(int step, int steps, const char* taskdesc, const char* units)>;
    // Opens a fresh link to the device or throws HException; openDataLink by default.
    using LinkOpener = std::function<std::unique_ptr<HDataLink>(const UsbDeviceInfo&)>;

    explicit InstallationSequence(Progress progress, LinkOpener openLink = {});

    // The whole installation on `link`, which may be replaced (or left empty when every
    // reopen attempt failed). Throws HException on the first failure.
    void run(const FirmwareImageEntry& row, const UsbDeviceInfo& device, bool firmwareMissing,
             std::unique_ptr<HDataLink>& link);
    // The same with another image (an image file) in place of the row's own: `size`
    // bytes written at the row's load address. The row still decides how to connect.
    void run(const FirmwareImageEntry& row, const UsbDeviceInfo& device, bool firmwareMissing,
             std::unique_ptr<HDataLink>& link, const std::uint8_t* image, std::uint32_t size);

    // Puts the probe's loader in command mode. Probes running valid firmware of a variant
    // that restarts into its loader get one connect to trigger the restart, then a fresh
    // link. With no link at all (an earlier reopen failed) a link is opened the same way.
    void connect(const FirmwareImageEntry& row, const UsbDeviceInfo& device, bool firmwareMissing,
                 std::unique_ptr<HDataLink>& link);

    void eraseRange(HDataLink* link, std::uint32_t address, std::uint32_t length);
    void downloadImage(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data);
    void verifyImage(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data);

private:
    using Command = std::function<void(HDataLink*, std::uint32_t address, std::uint32_t n,
                                       const std::uint8_t* data)>;

    void reopenAndConnect(const UsbDeviceInfo& device, std::unique_ptr<HDataLink>& link);
    void runTask(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data,
                 const char* taskdesc, const char* failurePrefix, const Command& command);
    void report(int step, int steps, const char* taskdesc, const char* units);

    Progress progress_;
    LinkOpener openLink_;
};
