// Pipe files of the maker's driver and plain interface handles.
#include "sim/DriverPipeFile.h"

#include "platform/emulated/Clock.h"

namespace sim {

// Connects device handles to a simulated probe that may vanish while they are open. Each handle
// holds a weak reference and the probe's generation from when it was opened, and passes that
// generation on or checks it. Pipe handles forward transfers, cancels and controls to the probe;
// plain interface handles refuse them.
std::unique_ptr<DriverPipeFile> DriverPipeFile::open(const std::shared_ptr<Probe>& probe, Probe::Pipe pipe,
                                                     DWORD& error)
{
    error = probe->openPipe(pipe);
    if (error != ERROR_SUCCESS)
        return nullptr;
    return std::unique_ptr<DriverPipeFile>(new DriverPipeFile(probe, pipe));
}

DriverPipeFile::DriverPipeFile(const std::shared_ptr<Probe>& probe, Probe::Pipe pipe)
    : probe_(probe), pipe_(pipe), generation_(probe->generation())
{
}

void DriverPipeFile::submit(std::shared_ptr<emu::Transfer> transfer)
{
    auto probe = probe_.lock();
    if (!probe || closed_) {
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED);
        return;
    }
    probe->submitPipe(pipe_, transfer, generation_);
}

// With the probe gone there is no pipe to take the transfer from, so the base class handles it.
void DriverPipeFile::cancel(const std::shared_ptr<emu::Transfer>& transfer)
{
    if (auto probe = probe_.lock())
        probe->cancelPipe(transfer);
    else
        emu::DeviceFile::cancel(transfer);
}

void DriverPipeFile::control(std::shared_ptr<emu::Transfer> transfer)
{
    auto probe = probe_.lock();
    if (!probe) {
        transfer->completeControl(ERROR_DEVICE_NOT_CONNECTED);
        return;
    }
    // The event holds copies and a weak reference, never this file, so it can run after the handle
    // is gone and does not keep the probe alive.
    const std::weak_ptr<Probe> target = probe_;
    const unsigned generation = generation_;
    probe->clock().scheduleAfter(probe->timing().controlLatencyUs * 1000, [target, transfer, pipe = pipe_, generation] {
        auto live = target.lock();
        if (!live) {
            transfer->completeControl(ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        const std::vector<std::uint8_t>& in = transfer->input();
        transfer->completeControl(
            live->pipeControl(pipe, transfer->controlCode(), in.data(), static_cast<DWORD>(in.size()), generation));
    });
}

void DriverPipeFile::close()
{
    // Set even when the probe is gone, so later submits fail at once.
    closed_ = true;
    if (auto probe = probe_.lock())
        probe->closePipe(pipe_, generation_);
}

// The result does not own the probe: use it at once and do not store it.
Probe* InterfaceFile::probe() const
{
    auto probe = probe_.lock();
    return probe && probe->live(generation_) ? probe.get() : nullptr;
}

void InterfaceFile::submit(std::shared_ptr<emu::Transfer> transfer)
{
    transfer->fail(ERROR_INVALID_FUNCTION);
}

void InterfaceFile::control(std::shared_ptr<emu::Transfer> transfer)
{
    // The error tells a live probe that lacks the control from one that has left.
    transfer->completeControl(probe() ? ERROR_INVALID_FUNCTION : ERROR_DEVICE_NOT_CONNECTED);
}

} // namespace sim
