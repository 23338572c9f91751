// quorvane-usbfs-bench: serves the simulated probes of a bench file as usbfs device nodes
// of a umockdev testbed, and runs a program against them as it runs against real probes:
// without QUORVANE_SIM, through its libusb provider and the real libusb-1.0. With
// --trace the program records its USB trace there, which replays as a user's trace does:
// the way the project's own traces are made (scripts/record-traces).
//
//   quorvane-usbfs-bench BENCH [--trace FILE] -- PROGRAM [ARGUMENT]...
//
// The bench's replay entries are served too: each probe the trace recorded (or the one
// the entry names) answers from it over usbfs, through the path that recorded it. What
// the replays say goes to stderr, "quorvane-usbfs-bench: replay of ...": the first
// request a trace does not hold when the program makes it, and how each replay ended
// once the program has.
//
// Ends with the program's exit status (128 + the signal for one a signal ended), or 125
// when the bench cannot be served (a trace that cannot be read among it) or the program
// cannot be started. A tool for maintainers and tests; never installed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sim/BenchConfig.h"
#include "sim/replay/BenchReplays.h"
#include "sim/usbfs/UsbfsPreload.h"
#include "sim/usbfs/UsbfsServer.h"

extern char** environ;

namespace {

constexpr int cannotRun = 125;

int usage()
{
    std::fprintf(stderr, "usage: quorvane-usbfs-bench BENCH [--trace FILE] -- PROGRAM [ARGUMENT]...\n");
    return cannotRun;
}

// The program's environment: ours, without the bench variable (it talks to the testbed's
// nodes, as to real probes), with the trace it is to write.
std::vector<std::string> programEnvironment(const std::string& trace)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("QUORVANE_SIM=", 0) == 0 || text.rfind("QUORVANE_SIM_CLOCK=", 0) == 0 ||
            text.rfind("QUORVANE_USB_TRACE=", 0) == 0)
            continue;
        entries.push_back(text);
    }
    if (!trace.empty())
        entries.push_back("QUORVANE_USB_TRACE=" + trace);
    return entries;
}

void say(const std::string& line)
{
    std::fprintf(stderr, "quorvane-usbfs-bench: %s\n", line.c_str());
}

// Plugs the probes of the bench's replay entries, chosen as the simulated bus chooses
// them. False when a trace cannot be read or lacks the probe an entry names.
bool plugReplays(sim::usbfs::UsbfsServer& server, const sim::BenchConfig& bench, const std::string& benchPath)
{
    std::set<std::string> simulated;
    for (const sim::BenchProbe& probe : bench.probes)
        if (probe.plugged)
            simulated.insert(probe.spec.serial);
    sim::replay::BenchReplays chosen = sim::replay::readBenchReplays(
        bench.replays, simulated, std::filesystem::path(benchPath).parent_path(), &say);
    for (sim::replay::BenchReplayProbe& replayed : chosen.probes)
        server.plugReplay(std::move(replayed.probe), replayed.traceName, &say);
    return chosen.complete;
}

} // namespace

int main(int argc, char** argv)
{
    sim::usbfs::runUnderPreload(argc, argv);
    std::string benchPath;
    std::string trace;
    int programAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            programAt = i + 1;
            break;
        }
        if (arg == "--trace" && i + 1 < argc)
            trace = argv[++i];
        else if (benchPath.empty() && arg.rfind("-", 0) != 0)
            benchPath = arg;
        else
            return usage();
    }
    if (benchPath.empty() || programAt < 0 || programAt >= argc)
        return usage();

    std::ifstream file(benchPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string error;
    const auto bench = file ? sim::parseBenchConfig(text, error) : std::nullopt;
    if (!bench) {
        std::fprintf(stderr, "quorvane-usbfs-bench: %s: %s\n", benchPath.c_str(),
                     file ? error.c_str() : "cannot be read");
        return cannotRun;
    }
    try {
        // The replays say how they ended when the server goes, after the program.
        sim::usbfs::UsbfsServer server;
        for (const sim::BenchProbe& probe : bench->probes)
            if (probe.plugged)
                server.plug(probe.spec);
        if (!plugReplays(server, *bench, benchPath))
            return cannotRun;

        std::vector<std::string> environment = programEnvironment(trace);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t child = -1;
        const int spawned = posix_spawnp(&child, argv[programAt], nullptr, nullptr, argv + programAt, envp.data());
        if (spawned != 0) {
            std::fprintf(stderr, "quorvane-usbfs-bench: cannot start %s: %s\n", argv[programAt], std::strerror(spawned));
            return cannotRun;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-usbfs-bench: %s\n", e.what());
        return cannotRun;
    }
}
