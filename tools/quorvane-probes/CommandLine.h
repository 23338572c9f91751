// quorvane-probes' command line: the commands, their options and the help text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A mistake on the command line: exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProbesCommandLine {
    std::string command;               // list, info, install, watch, trace, help or version
    std::string serial;                // info, install: empty when left out
    bool json = false;
    bool all = false;                  // install every attached probe
    bool force = false;                // reinstall or downgrade
    std::optional<std::string> image;  // an image file instead of the built-in image
    // trace: summary or strip, and the files it names: the trace, and for strip the copy
    // to write.
    std::string traceAction;
    std::vector<std::string> traceFiles;
    // install --all, watch: probes installed at the same time; nullopt: one per attached
    // probe (at most maxJobs). 1 installs one probe after another in this process.
    std::optional<int> jobs;
    // Internal: this process is a worker of a parallel run, installing the probe at this
    // device path and reporting as JSON lines; its stop requests come from standard input.
    std::optional<std::string> worker;
    // Internal, for a worker: the digest its --image must have, and the path to show.
    std::optional<std::string> imageSha256;
    std::optional<std::string> imageShown;
};

// The most probes one run installs at the same time, and the default's ceiling.
inline constexpr int maxJobs = 8;

// GNU conventions: options anywhere after the program name, "--name=value" or "--name
// value", "--" ending the options; --help and --version win over everything else.
// Throws UsageError.
ProbesCommandLine parseProbesCommandLine(const std::vector<std::string>& args);

// Whether the command the arguments name reaches probes, so that the program starts the
// device backend for it: not for trace, which reads files alone, nor for help, version
// or a usage error.
bool probesCommandUsesDevices(const std::vector<std::string>& args);
// Whether the arguments make this process a parallel run's worker (install --worker).
bool probesCommandIsWorker(const std::vector<std::string>& args);

// Whether the arguments ask for JSON, so that even a usage error is reported as JSON.
bool wantsJson(const std::vector<std::string>& args);

// The whole of --help.
extern const char* const probesHelpText;
