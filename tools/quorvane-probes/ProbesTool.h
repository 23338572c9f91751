// quorvane-probes: list the attached probes, show their firmware, install the built-in image.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Runs one command; `args` excludes the program name. Results and progress go to `out`,
// problems to `err` as one line. Returns the process exit code: 0 success, 1 no usable
// probe or a failure on the device, 2 a usage error.
int runProbesTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
