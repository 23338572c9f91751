// quorvane-image: inspect, build and extract firmware images (the command set behind main()).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Runs one command; `args` excludes the program name. Results go to `out`, problems to
// `err` as one line each. Returns the process exit code: 0 success, 1 a bad or unusable
// image or file, 2 a usage error.
int runImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
