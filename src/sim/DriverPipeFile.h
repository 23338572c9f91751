// An open pipe of the maker's kernel driver ("PIPE00" or "PIPE01" below a probe's
// interface path).
#pragma once

#include <memory>

#include "sim/Probe.h"

namespace sim {

class DriverPipeFile : public emu::DeviceFile {
public:
    // Claims the pipe; on failure returns null with ERROR_BUSY in error.
    static std::unique_ptr<DriverPipeFile> open(const std::shared_ptr<Probe>& probe, Probe::Pipe pipe, DWORD& error);

    void submit(std::shared_ptr<emu::Transfer> transfer) override;
    void cancel(const std::shared_ptr<emu::Transfer>& transfer) override;
    // The driver's controls answer from a clock event, as a driver that pends them.
    void control(std::shared_ptr<emu::Transfer> transfer) override;
    void close() override;

private:
    DriverPipeFile(const std::shared_ptr<Probe>& probe, Probe::Pipe pipe);

    // The probe may be gone (removed from the bus) while the handle stays open.
    std::weak_ptr<Probe> probe_;
    Probe::Pipe pipe_;
    unsigned generation_;
    bool closed_ = false;
};

// A handle on an interface path itself, for transports that open the device and then
// talk to it their own way (e.g. WinUSB): it names the probe and does nothing else.
class InterfaceFile : public emu::DeviceFile {
public:
    explicit InterfaceFile(const std::shared_ptr<Probe>& probe) : probe_(probe), generation_(probe->generation()) {}

    // The probe, while the handle still reaches it (null once it left or was removed).
    Probe* probe() const;
    unsigned generation() const { return generation_; }

    void submit(std::shared_ptr<emu::Transfer> transfer) override;
    void control(std::shared_ptr<emu::Transfer> transfer) override;

private:
    std::weak_ptr<Probe> probe_;
    unsigned generation_;
};

} // namespace sim
