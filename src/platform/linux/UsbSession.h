// A probe's driver interface opened through libusb-1.0, and the pipe files over it:
// the interface is claimed once (a bound kernel driver detached) for the first pipe
// and released with the last pipe and the last transfer, and each pipe behaves as
// the maker's driver's does: a byte stream on a bulk endpoint, one client at a time.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/DeviceProvider.h"
#include "platform/linux/BulkInStream.h"
#include "platform/linux/LibusbTransfer.h"
#include "platform/linux/UsbDescription.h"

namespace usbhost {

// How long a vendor request may take before it fails with ERROR_SEM_TIMEOUT.
inline constexpr unsigned vendorRequestTimeoutMs = 5000;

enum class Pipe { in = 0, out = 1 }; // PIPE00 probe to host, PIPE01 host to probe

class UsbSession {
public:
    // Opens the device and claims the pipes' interface; null with the Win32 error
    // (ERROR_ACCESS_DENIED, ERROR_BUSY, ...) when either fails.
    static std::unique_ptr<UsbSession> open(libusb_device* device, const DriverPipes& pipes, std::string name,
                                            TransferSet& transfers, DWORD& error);
    // Releases the interface and closes the device; nothing may be in flight.
    ~UsbSession();
    UsbSession(const UsbSession&) = delete;
    UsbSession& operator=(const UsbSession&) = delete;

    bool pipeOpen(Pipe pipe) const { return pipeOpen_[static_cast<int>(pipe)]; }
    // Closing PIPE00 drops what was received and not read.
    void setPipeOpen(Pipe pipe, bool open);
    // No pipe open and nothing in flight: the session can go.
    bool idle() const { return !pipeOpen_[0] && !pipeOpen_[1] && inFlight_ == 0; }

    // ReadFile on PIPE00: served from bytes already received when there are any,
    // else one bulk IN transfer of whole packets; what the caller did not ask for
    // stays for the next read, as on a stream.
    void read(const std::shared_ptr<emu::Transfer>& request);
    // WriteFile on PIPE01: one bulk OUT transfer, no zero-length packet after it.
    void write(const std::shared_ptr<emu::Transfer>& request);
    // The driver controls: reset-on-pipe, and vendor requests sent as the device's
    // vendor control requests (the FTDI chip's purge, latency timer, bit mode).
    void control(const std::shared_ptr<emu::Transfer>& request);
    // Asks libusb to cancel the request's transfer; libusb reports it finished later.
    void cancel(const std::shared_ptr<emu::Transfer>& request);

private:
    UsbSession(libusb_device_handle* handle, const DriverPipes& pipes, std::string name, TransferSet& transfers);
    bool submit(std::unique_ptr<LibusbTransfer> transfer, const std::shared_ptr<emu::Transfer>& request,
                LibusbTransfer::Done done);
    void clearHaltIfAsked(Pipe pipe);
    void finishRead(const LibusbTransfer& done, const std::shared_ptr<emu::Transfer>& request);
    void serveFromStream(const std::shared_ptr<emu::Transfer>& request);

    libusb_device_handle* handle_;
    bool claimed_ = false;
    DriverPipes pipes_;
    std::string name_;
    TransferSet& transfers_;
    bool pipeOpen_[2] = {false, false};
    int inFlight_ = 0;
    BulkInStream stream_; // received, not yet read
    bool resetOnPipe_ = false;
    bool halted_[2] = {false, false};
};

// A pipe as CreateFileA gives it: the session's read or write side.
class UsbPipeFile : public emu::DeviceFile {
public:
    // The session outlives the file: it stays while the pipe is open. closed runs at close.
    UsbPipeFile(UsbSession& session, Pipe pipe, std::function<void()> closed);

    void submit(std::shared_ptr<emu::Transfer> transfer) override;
    void control(std::shared_ptr<emu::Transfer> transfer) override;
    void cancel(const std::shared_ptr<emu::Transfer>& transfer) override;
    void close() override;

private:
    UsbSession& session_;
    Pipe pipe_;
    std::function<void()> closed_;
};

} // namespace usbhost
