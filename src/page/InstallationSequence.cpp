// The installation steps over the loader protocol, reporting progress per chunk.
#include "page/InstallationSequence.h"

#include <string>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Delay.h"
#include "loader/LoaderProtocol.h"

namespace {

// Installs a firmware image by driving the loader commands in a fixed order: connect, erase,
// write, verify, disconnect. The caller owns the link, but connecting may replace it, so raw
// pointers to it are valid only once connect has returned. Erase, write and verify share runTask,
// which cuts the range into chunks, reports progress and puts the failed step's name in front of
// the error. The probe lock is claimed separately by the caller; run does not take it.
std::unique_ptr<HDataLink> openDefaultLink(const UsbDeviceInfo& device)
{
    return std::unique_ptr<HDataLink>(openDataLink(device));
}

} // namespace

std::string InstallationSequence::probeLockKey(const UsbDeviceInfo& device)
{
    return device.serialNumber().empty() ? device.devicePath() : device.serialNumber();
}

std::string InstallationSequence::inUseText(const UsbDeviceInfo& device, const probelock::ProbeHolder& holder)
{
    std::string serial = device.serialNumber();
    // Control characters would garble the message, so each becomes '?'. The cast keeps bytes from
    // 0x80 up from comparing as negative and being replaced as well.
    for (char& c : serial)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return "probe " + (serial.empty() ? std::string("without serial number") : serial) + " is in use by " +
           holder.describe();
}

probelock::ProbeLock InstallationSequence::claimProbe(const UsbDeviceInfo& device)
{
    probelock::ProbeLock lock = probelock::ProbeLock::tryTake(probeLockKey(device));
    if (lock.state() == probelock::ProbeLock::State::busy)
        throw HException(inUseText(device, lock.heldBy()));
    return lock;
}

// An empty opener is replaced by the default, so openLink_ can be called unchecked; progress_ may
// stay empty, which report tests for.
InstallationSequence::InstallationSequence(Progress progress, LinkOpener openLink)
    : progress_(std::move(progress)), openLink_(openLink ? std::move(openLink) : LinkOpener(openDefaultLink))
{
}

void InstallationSequence::run(const FirmwareImageEntry& row, const UsbDeviceInfo& device,
                               bool firmwareMissing, std::unique_ptr<HDataLink>& link)
{
    run(row, device, firmwareMissing, link, row.image, row.imageSize);
}

void InstallationSequence::run(const FirmwareImageEntry& row, const UsbDeviceInfo& device, bool firmwareMissing,
                               std::unique_ptr<HDataLink>& link, const std::uint8_t* image, std::uint32_t size)
{
    connect(row, device, firmwareMissing, link);
    // link.get() is read only after connect, which may have put a new link in place. A throw in
    // any step skips the rest, the disconnect included.
    eraseRange(link.get(), row.loadAddress, size);
    downloadImage(link.get(), row.loadAddress, size, image);
    verifyImage(link.get(), row.loadAddress, size, image);
    loaderDisconnect(link.get());
}

void InstallationSequence::connect(const FirmwareImageEntry& row, const UsbDeviceInfo& device,
                                   bool firmwareMissing, std::unique_ptr<HDataLink>& link)
{
    // Only the low byte of the field counts: 0x0100 would mean no reopening.
    const bool reopen = (row.reopenAfterConnect & 0xFFu) != 0;
    // An open link is kept when the firmware is missing or the row asks for no reopening.
    // Otherwise it gets one connect to trigger the restart, and an empty link goes straight to
    // reopening.
    if (link && (firmwareMissing || !reopen)) {
        loaderConnect(link.get(), true);
        return;
    }
    if (link) {
        // The running firmware takes this as the cue to restart into its loader, which
        // drops the device; whatever the reply, the link has to be opened afresh.
        try {
            loaderConnect(link.get(), true);
        } catch (const HException&) {
        }
    }
    reopenAndConnect(device, link);
}

void InstallationSequence::reopenAndConnect(const UsbDeviceInfo& device, std::unique_ptr<HDataLink>& link)
{
    // Attempts run with countdown 10 down to 0, which makes eleven; the first ten failures are
    // swallowed and the last is rethrown.
    for (int countdown = reopenCountdown;; --countdown) {
        try {
            // The old link is closed before the pause, so the device is not held open while it
            // restarts. If the opener then throws, link stays empty.
            link.reset();
            sleepMilliseconds(reopenPauseMs);
            link = openLink_(device);
            // Set before the connect so that the long timeout covers that exchange too.
            link->setTimeout(linkTimeoutMs);
            loaderConnect(link.get(), true);
            return;
        } catch (const HException&) {
            if (countdown == 0)
                throw;
        }
    }
}

void InstallationSequence::eraseRange(HDataLink* link, std::uint32_t address, std::uint32_t length)
{
    // Erasing has no data, so null is passed through and the command ignores it.
    runTask(link, address, length, nullptr, eraseText, "Erase failed : ",
            [](HDataLink* l, std::uint32_t a, std::uint32_t n, const std::uint8_t*) {
                loaderEraseMemory(l, a, n);
            });
}

void InstallationSequence::downloadImage(HDataLink* link, std::uint32_t address, std::uint32_t length,
                                         const void* data)
{
    runTask(link, address, length, data, downloadText, "Download failed : ",
            [](HDataLink* l, std::uint32_t a, std::uint32_t n, const std::uint8_t* d) {
                loaderWriteMemory(l, a, n, d);
            });
}

void InstallationSequence::verifyImage(HDataLink* link, std::uint32_t address, std::uint32_t length,
                                       const void* data)
{
    runTask(link, address, length, data, verifyText, "Verify failed : ",
            [](HDataLink* l, std::uint32_t a, std::uint32_t n, const std::uint8_t* d) {
                // A mismatch comes back as false, so it is thrown here to reach runTask's handler,
                // giving "Verify failed : crc check mismatch".
                if (!loaderVerifyMemory(l, a, n, d))
                    throw HException("crc check mismatch");
            });
}

void InstallationSequence::runTask(HDataLink* link, std::uint32_t address, std::uint32_t length,
                                   const void* data, const char* taskdesc, const char* failurePrefix,
                                   const Command& command)
{
    // The bar's total is an int; no catalogue image comes near that.
    const int total = static_cast<int>(length);
    report(0, total, taskdesc, "bytes");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t done = 0;
    try {
        // Checked inside the try so that a missing link also gets the step's prefix.
        if (!link)
            throw HException("no connection to the device");
        while (done < length) {
            // Comparing what is left, rather than done + chunkSize, cannot overflow. 20000 bytes
            // go as 8192, 8192 and 3616; a length of 0 sends no command.
            const std::uint32_t n = length - done < chunkSize ? length - done : chunkSize;
            command(link, address + done, n, bytes ? bytes + done : nullptr);
            done += n;
            report(static_cast<int>(done), -1, nullptr, nullptr);
        }
    } catch (const HException& e) {
        // Moves the bar to its end before the error goes on, so a failed step does not leave it
        // part-way.
        report(total, -1, nullptr, nullptr);
        throw HException(std::string(failurePrefix) + e.message());
    }
}

void InstallationSequence::report(int step, int steps, const char* taskdesc, const char* units)
{
    if (progress_)
        progress_(step, steps, taskdesc, units);
}
