// The installation benchmark's transport through the libusb provider and the real
// libusb-1.0, against simulated probes served as usbfs device nodes (Linux only).
#pragma once

#include <memory>

#include "BenchTransport.h"
#include "Installation.h"
#include "sim/usbfs/UsbfsServer.h"

class RealUsb;

class UsbfsTransport : public BenchTransport {
public:
    // Starts the usbfs server: the process must run under umockdev's preload
    // (sim::usbfs::runUnderPreload). Throws std::runtime_error when it does not.
    UsbfsTransport();
    ~UsbfsTransport() override;

    std::string description() const override;
    std::string deviceTimeName() const override { return "simulated device time"; }
    std::string callsName() const override { return "usbfs calls"; }
    bool deviceInProcess() const override { return true; }
    // The served probe answers at once (sim::usbfs::fastTiming), so that the wall time
    // is what the host, libusb and the kernel's side cost; it models no device time.
    void attach(std::uint16_t productId, const std::string& serial) override;
    void startCounting() override;
    std::optional<double> deviceMs() const override { return std::nullopt; }
    double callsPerCommand() const override;
    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const override;
    void detach() override;

    // What a get-info costs the host when the probe sends its reply one second after
    // the command arrived: the wait must sleep in libusb's event handling, not spin.
    HostCost oneSecondWait();

private:
    std::size_t commandCount() const;

    // mutable: reading the probe goes through the server's lock.
    mutable sim::usbfs::UsbfsServer server_;
    std::unique_ptr<RealUsb> usb_;
    std::optional<sim::usbfs::UsbfsServer::Port> port_;
    std::size_t commandsAtStart_ = 0;
};
