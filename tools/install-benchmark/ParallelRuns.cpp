// Parallel installation runs of quorvane-probes as processes on the steady clock: the
// tool's own coordinator and workers, the bench's per-probe state, the probes' timing.
#include "ParallelRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "BenchmarkSummary.h"
#include "sim/ProbeSpec.h"
#include "sim/usbfs/UsbfsServer.h"

// Measures the quorvane-probes program from outside by starting it as a child process three times:
// for one probe alone, for n probes with one job, and for n probes with n jobs. Before each run
// benchParallelRuns supplies fresh probes with older firmware, either as a bench file from
// Workplace or as nodes of a usbfs server in this process. Workplace::install starts the tool,
// waits for it and returns wall and CPU time, but only if the output confirms every probe. The run
// for one probe is the base of all the ratios.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct RunCost {
    double wallMs = 0;
    double cpuMs = 0; // the tool and its workers, user and system
};

double toMs(const timeval& t)
{
    // One second and 250000 microseconds give 1250 ms.
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

std::string serialOf(int index)
{
    char serial[32];
    // Serials count from one: index 0 gives "0412B001" and index 7 gives "0412B008", so the probes
    // of a run stay distinct.
    std::snprintf(serial, sizeof serial, "0412B%03d", index + 1);
    return serial;
}

// The result lines of the probes that were not installed, and the summary.
std::string failures(const std::string& out)
{
    std::string lines;
    std::istringstream in(out);
    // The lines are matched as plain text, not parsed, so the patterns depend on the tool writing
    // its JSON without spaces around the colons.
    for (std::string line; std::getline(in, line);)
        if ((line.find(R"("event":"result")") != std::string::npos &&
             line.find(R"("status":"installed")") == std::string::npos) ||
            line.find(R"("event":"summary")") != std::string::npos || line.find(R"("event":"error")") != std::string::npos)
            lines += line + "\n";
    return lines;
}

// Owns a scratch directory for the bench file, the saved probe state and the tool's output. The
// process id in its name keeps benchmarks that run at the same time apart.
class Workplace {
public:
    Workplace()
    {
        dir_ = fs::temp_directory_path() / ("quorvane-parallel-benchmark-" + std::to_string(getpid()));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Workplace()
    {
        // The overload with an error code is used because a destructor must not throw, least of
        // all while a failed run is unwinding.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Workplace(const Workplace&) = delete;
    Workplace& operator=(const Workplace&) = delete;

    // A bench of `probes` Granites holding the older firmware, with a state kept per
    // probe and nothing saved yet.
    std::string bench(int probes, bool fast) const
    {
        // State saved by the previous run goes first; otherwise the next run could start from
        // probes that are already updated. Missing files are no error here.
        fs::remove_all(dir_ / "state.json.d");
        fs::remove(dir_ / "state.json");
        std::ofstream file(dir_ / "bench.json");
        file << R"({ "state": "state.json", )";
        if (fast)
            file << R"("timing": { "usbBytesPerSecond": 0, "commandLatencyUs": 0, "eraseSectorUs": 0,)"
                 << R"( "programBytesPerSecond": 0, "verifyBytesPerSecond": 0, "leaveDelayMs": 0,)"
                 << R"( "reenumerateMs": 0, "restartBusyReplies": 1, "ftdiLatencyMs": 1 }, )";
        file << R"("probes": [)";
        for (int i = 0; i < probes; ++i)
            file << (i ? ", " : " ") << R"({ "variant": "Quorvane Granite", "serial": ")" << serialOf(i)
                 << R"(", "firmware": "older" })";
        file << " ] }\n";
        // The stream closes when this function returns, so the bench file is complete before
        // install starts the tool.
        return (dir_ / "bench.json").string();
    }

    // Runs quorvane-probes install --all --json --jobs=N, on the bench or (bench empty)
    // on real USB; returns what it cost, after checking that every probe was installed.
    RunCost install(const std::string& bench, int jobs, int probes) const
    {
        std::vector<std::string> env;
        // Drops every inherited variable that begins with these 12 characters, so the caller's own
        // simulation settings cannot reach the tool. The bench, if there is one, is then the only
        // such setting.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QUORVANE_SIM", 12) != 0)
                env.emplace_back(*e);
        if (!bench.empty())
            env.push_back("QUORVANE_SIM=" + bench);
        std::vector<std::string> args{QUORVANE_PROBES_PROGRAM, "install", "--all", "--json",
                                      "--jobs=" + std::to_string(jobs)};
        const std::string out = (dir_ / "out").string();
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Output goes to a file rather than a pipe, so the tool cannot block on a full pipe while
        // this process only waits. O_TRUNC removes the previous run's lines, which could otherwise
        // satisfy the check below.
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        // Taken before the spawn, so the tool's start-up is part of the wall time.
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = -1;
        // posix_spawn returns the error number instead of setting errno, which is why strerror
        // gets the result. The temporary pointer arrays live until the call has returned.
        const int failed = posix_spawn(&pid, args[0].c_str(), &files, nullptr, pointers(args).data(),
                                       pointers(env).data());
        posix_spawn_file_actions_destroy(&files);
        if (failed != 0)
            throw std::runtime_error(std::string("cannot start quorvane-probes: ") + std::strerror(failed));
        int status = 0;
        rusage usage{};
        // The tool waits for its workers, so its usage includes theirs.
        while (wait4(pid, &status, 0, &usage) < 0) {
        }
        const RunCost cost{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                           toMs(usage.ru_utime) + toMs(usage.ru_stime)};
        std::ifstream in(out);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The closing comma makes the count exact: a search for 1 does not match "installed":12.
        const std::string installed = "\"installed\":" + std::to_string(probes) + ",";
        // A normal exit, status 0 and the full count are all required, so a partly failed run
        // never yields a figure.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find(installed) == std::string::npos)
            throw std::runtime_error("quorvane-probes --jobs=" + std::to_string(jobs) + " did not install all " +
                                     std::to_string(probes) + " probes:\n" + failures(text));
        return cost;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        // The result points into the strings of texts, so it is valid only while they are
        // unchanged. The null at the end is how posix_spawn finds the end of the arguments and of
        // the environment.
        std::vector<char*> result;
        for (std::string& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    fs::path dir_;
};

void report(const char* what, const RunCost& cost, int probes, const RunCost& alone)
{
    std::printf("  %-28s %10.0f %10.2fx %14.1f\n", what, cost.wallMs, cost.wallMs / alone.wallMs,
                cost.cpuMs / probes);
    // Shows each row at once, even through a pipe, since the next run may take a while.
    std::fflush(stdout);
}

} // namespace

bool takeParallelOption(std::vector<std::string>& args, ParallelChoices& choices)
{
    const auto at = std::find(args.begin(), args.end(), std::string("--parallel"));
    if (at == args.end())
        return false;
    auto next = args.erase(at);
    // Only a word made wholly of digits is taken as the count, so "--parallel --fast" leaves
    // "--fast" for the step below. The count is held to 1 to 8: "0" gives 1 and "12" gives 8.
    // Without a number, probes keeps its value.
    if (next != args.end() && !next->empty() && next->find_first_not_of("0123456789") == std::string::npos) {
        choices.probes = std::max(1, std::min(8, std::atoi(next->c_str())));
        next = args.erase(next);
    }
    choices.fast = std::erase(args, std::string("--fast")) > 0;
    return true;
}

void benchParallelRuns(const ParallelChoices& choices, const std::string& summary)
{
    const int n = choices.probes;
    Workplace place;
    std::optional<sim::usbfs::UsbfsServer> server;
    std::string bench;
    // With usbfs, the probes are nodes of this process's testbed, a new one per run; the
    // tool and its workers inherit the preload and reach them through the real libusb-1.0.
    const auto attach = [&](int probes) {
        if (!choices.usbfs)
            return bench = place.bench(probes, choices.fast);
        // The old testbed, with its probes already updated, is gone before the new one is built.
        server.reset();
        server.emplace();
        for (int i = 0; i < probes; ++i) {
            sim::ProbeSpec spec{.productId = 16, .serial = serialOf(i), .firmware = sim::Firmware::older};
            if (choices.fast)
                spec.timing = sim::usbfs::fastTiming();
            server->plug(spec);
        }
        // An empty bench makes install start the tool without a simulation variable, so it looks
        // for real USB devices and finds the nodes.
        return bench = std::string();
    };

    std::printf("%d Granites installed by quorvane-probes install --all (%s, %s timing), wall time on the steady\n"
                "clock, its ratio to one probe alone, and host CPU per probe (the tool and its workers):\n\n",
                n, choices.usbfs ? "usbfs nodes through the real libusb-1.0" : "simulated bench",
                choices.fast ? "zero" : "the probes' modelled");
    std::printf("  %-28s %10s %11s %14s\n", "run", "wall ms", "to one", "CPU ms/probe");
    // attach is evaluated as an argument, so the probes are in place before install begins timing.
    const RunCost alone = place.install(attach(1), 1, 1);
    report("one probe alone", alone, 1, alone);
    const RunCost sequential = place.install(attach(n), 1, n);
    report(("--jobs 1, " + std::to_string(n) + " probes").c_str(), sequential, n, alone);
    const RunCost parallel = place.install(attach(n), n, n);
    report(("--jobs " + std::to_string(n) + ", " + std::to_string(n) + " probes").c_str(), parallel, n, alone);
    // With 4000 ms for one job and 1000 ms for n jobs this prints 4.00x.
    std::printf("\n  --jobs %d against --jobs 1: %.2fx faster\n", n, sequential.wallMs / parallel.wallMs);

    // Runs with zero timing are printed but add no rows to the summary.
    if (choices.fast)
        return;
    const std::string prefix = std::to_string(n) + " Granites " + (choices.usbfs ? "over libusb/usbfs" : "simulated");
    appendFigureRow(summary, prefix + ", --jobs " + std::to_string(n) + ": wall time", parallel.wallMs,
                    "one probe alone", alone.wallMs, "ms");
    appendFigureRow(summary, prefix + ", --jobs 1: wall time", sequential.wallMs, "one probe alone", alone.wallMs,
                    "ms");
    // Only the parallel figure is divided by n, because the run alone already covers a single
    // probe.
    appendFigureRow(summary, prefix + ", --jobs " + std::to_string(n) + ": host CPU per probe", parallel.cpuMs / n,
                    "one probe alone", alone.cpuMs, "ms");
}
