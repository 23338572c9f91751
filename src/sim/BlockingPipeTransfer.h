// One blocking transfer on a probe's bulk pipes, bounded by a time-out: how WinUSB
// and libusb move bytes when the caller waits for the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/Probe.h"

namespace sim {

struct PipeTransferResult {
    DWORD error = ERROR_SUCCESS; // ERROR_SEM_TIMEOUT when the time-out ran out
    std::size_t count = 0;       // bytes moved (read bytes are in the caller's buffer)
};

// Runs the simulation until the transfer finishes or timeoutMs passes (0: no bound;
// the wait then ends when nothing more can happen). A transfer that did not finish
// is taken back, so it never touches the buffer later.
PipeTransferResult blockingPipeTransfer(Probe& probe, unsigned generation, Probe::Pipe pipe, void* buffer,
                                        std::size_t length, std::int64_t timeoutMs);

// Waits as a read on a pipe that never carries data (interrupt or auxiliary pipes):
// the time-out passes, or with no bound the wait ends when nothing more can happen.
PipeTransferResult idlePipeRead(std::int64_t timeoutMs);

} // namespace sim
