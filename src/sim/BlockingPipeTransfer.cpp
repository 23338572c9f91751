// Blocking pipe transfers over the probe's pipe model.
#include "sim/BlockingPipeTransfer.h"

#include <cstring>
#include <memory>

#include "platform/emulated/Clock.h"

namespace sim {

// Makes an asynchronous pipe transfer look blocking by running the emulated clock until the
// transfer is no longer active. Data read gathers in the transfer and reaches the caller's buffer
// only at the end. The idle variant submits nothing and just lets time pass.
PipeTransferResult blockingPipeTransfer(Probe& probe, unsigned generation, Probe::Pipe pipe, void* buffer,
                                        std::size_t length, std::int64_t timeoutMs)
{
    const auto direction = pipe == Probe::inPipe ? emu::Transfer::Direction::read : emu::Transfer::Direction::write;
    auto transfer =
        std::make_shared<emu::Transfer>(direction, length, static_cast<const std::uint8_t*>(buffer));
    probe.submitPipe(pipe, transfer, generation);

    auto& clock = emu::Clock::instance();
    const auto finished = [&transfer] { return !transfer->active(); };
    if (timeoutMs > 0)
        clock.runUntil(clock.now() + timeoutMs * emu::Clock::nanosPerMilli, finished);
    else
        clock.runUntilDone(finished);
    // Still active means the deadline passed or, without a bound, the clock had nothing left to
    // run.
    if (transfer->active()) {
        transfer->fail(ERROR_SEM_TIMEOUT);
        probe.cancelPipe(transfer);
        return {ERROR_SEM_TIMEOUT, 0};
    }
    // The error is not looked at here, so a read that failed part way still delivers its bytes.
    if (transfer->isRead() && transfer->transferred() > 0)
        std::memcpy(buffer, transfer->data().data(), transfer->transferred());
    return {transfer->error(), transfer->transferred()};
}

PipeTransferResult idlePipeRead(std::int64_t timeoutMs)
{
    auto& clock = emu::Clock::instance();
    if (timeoutMs > 0)
        clock.sleepFor(timeoutMs * emu::Clock::nanosPerMilli);
    else
        clock.runUntilDone([] { return false; });
    return {ERROR_SEM_TIMEOUT, 0};
}

} // namespace sim
