// Pipe files of the maker's driver and plain interface handles.
#include "sim/DriverPipeFile.h"

namespace sim {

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

void DriverPipeFile::cancelled(const emu::Transfer& transfer)
{
    if (auto probe = probe_.lock())
        probe->cancelPipe(transfer);
}

DWORD DriverPipeFile::ioControl(DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD& returned)
{
    returned = 0;
    auto probe = probe_.lock();
    if (!probe)
        return ERROR_DEVICE_NOT_CONNECTED;
    return probe->pipeControl(pipe_, code, in, inSize, generation_);
}

void DriverPipeFile::close()
{
    closed_ = true;
    if (auto probe = probe_.lock())
        probe->closePipe(pipe_, generation_);
}

Probe* InterfaceFile::probe() const
{
    auto probe = probe_.lock();
    return probe && probe->live(generation_) ? probe.get() : nullptr;
}

void InterfaceFile::submit(std::shared_ptr<emu::Transfer> transfer)
{
    transfer->fail(ERROR_INVALID_FUNCTION);
}

DWORD InterfaceFile::ioControl(DWORD, const void*, DWORD, void*, DWORD, DWORD& returned)
{
    returned = 0;
    return probe() ? ERROR_INVALID_FUNCTION : ERROR_DEVICE_NOT_CONNECTED;
}

} // namespace sim
