// A probe's driver interface, and the pipe files over it: each pipe behaves as the
// maker's driver's does, a byte stream on a bulk endpoint, one client at a time. Over a
// real probe the interface is claimed through libusb-1.0 once (a bound kernel driver
// detached) for the first pipe and released with the last pipe and the last transfer;
// a probe replayed from a trace brings a port of its own (UsbPort.h).
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emulated/DeviceProvider.h"
#include "platform/linux/BulkInStream.h"
#include "platform/linux/LibusbTransfer.h"
#include "platform/linux/UsbDescription.h"
#include "platform/linux/UsbPort.h"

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
    // The pipes over a port of another kind.
    UsbSession(std::unique_ptr<UsbPort> port, const DriverPipes& pipes);
    // Lets go of the port (a real one releases the interface and closes the device);
    // nothing may be in flight.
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
    bool submit(UsbRequest transfer, const std::shared_ptr<emu::Transfer>& request, UsbPort::Done done);
    void clearHaltIfAsked(Pipe pipe);
    void finishRead(const UsbOutcome& done, const std::shared_ptr<emu::Transfer>& request);
    void serveFromStream(const std::shared_ptr<emu::Transfer>& request);

    std::unique_ptr<UsbPort> port_;
    DriverPipes pipes_;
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

// The pipes a device path names below its interface path ("PIPE00", "PIPE01", in any
// case); nothing for any other name.
std::optional<Pipe> pipeNamed(std::string_view below);

// The sessions of the devices a provider serves: one per device interface, shared by
// its two pipe files, and let go once idle (no pipe open, nothing in flight).
class PipeSessions {
public:
    using Key = std::pair<const void*, int>; // the device, its interface number
    using Make = std::function<std::unique_ptr<UsbSession>(DWORD& error)>;

    // Opens a pipe of the device's interface, making its session first when it has none;
    // ERROR_BUSY when the pipe is open already, as the maker's driver serves one client
    // per pipe; null with make's error when the session cannot be made.
    std::unique_ptr<emu::DeviceFile> open(const Key& key, Pipe pipe, const Make& make, DWORD& error);
    // Lets go of the idle sessions.
    void collect();
    std::size_t size() const { return sessions_.size(); }
    void clear() { sessions_.clear(); }

private:
    std::map<Key, std::unique_ptr<UsbSession>> sessions_;
};

} // namespace usbhost
