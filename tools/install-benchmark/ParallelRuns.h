// Many probes at once: quorvane-probes itself, run as a user runs it, installing eight
// simulated Granites with the timing model (or four served as usbfs nodes through the
// real libusb-1.0) with --jobs N, against --jobs 1 and against one probe alone.
#pragma once

#include <string>
#include <vector>

struct ParallelChoices {
    int probes = 8;
    bool fast = false;  // zero device timing: checks that the runs work, measures nothing
    bool usbfs = false; // probes served as usbfs nodes (the process runs under the preload)
};

// Removes "--parallel [PROBES] [--fast]" from args; false when it is not there.
bool takeParallelOption(std::vector<std::string>& args, ParallelChoices& choices);

// Prints the wall time, the ratios and the host CPU per probe of each run; `summary`
// gets scripts/bench's rows. Throws std::runtime_error when a run does not install
// every probe.
void benchParallelRuns(const ParallelChoices& choices, const std::string& summary);
