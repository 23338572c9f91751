// Installing a firmware image through the loader: connect (reopening the link where the
// variant restarts into its loader), erase, write and verify in chunks, disconnect.
// Qt-free, so the device page and any other front end run the same steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ProbeLock.h"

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

    // What names a probe's lock: its serial number, or its device path when it has none
    // (a probe that restarts comes back at the same place, so the path still names it).
    static std::string probeLockKey(const UsbDeviceInfo& device);
    // Makes the probe this program's for as long as the returned lock lives: take it
    // before the first link is opened and keep it past the last disconnect, so that no
    // other program (the window's poll, another console tool) opens the probe while the
    // loader restarts and the link is reopened. Throws HException "probe SERIAL is in use
    // by PROGRAM (process N)" when another program has it; nothing is touched then. Where
    // no lock can be had at all (no private runtime directory) the lock returned is not
    // held and the installation goes on unguarded rather than not at all.
    static probelock::ProbeLock claimProbe(const UsbDeviceInfo& device);
    // The text for a probe someone else holds.
    static std::string inUseText(const UsbDeviceInfo& device, const probelock::ProbeHolder& holder);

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
