// The program's simulated probes off Windows: the bench file named by QUORVANE_SIM.
#pragma once

namespace sim {

// Installs a bus fed by the bench file that the environment variable QUORVANE_SIM
// names, read at once and again whenever it changes. Without the variable nothing is
// installed and the emulated bus stays empty. Returns whether a bench was installed.
// Problems with the file are reported on stderr, once per change, and leave the
// previous probes and libraries.
bool installBenchFromEnvironment();

} // namespace sim
