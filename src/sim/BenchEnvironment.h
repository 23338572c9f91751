// The program's simulated probes off Windows: the bench file named by QUORVANE_SIM.
#pragma once

namespace sim {

// Installs a bus fed by the bench file that the environment variable QUORVANE_SIM
// names, read at once and again whenever it changes, with the simulated libraries.
// Without the variable nothing is installed. Returns whether a bench was installed.
// Problems with the file are reported on stderr after programName, once per change,
// and leave the previous probes and libraries.
bool installBenchFromEnvironment(const char* programName);

} // namespace sim
