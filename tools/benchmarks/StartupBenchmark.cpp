// Start-up of quorvane-update with one simulated probe next to a bare Qt window of the
// same size, both as whole processes on the offscreen platform that exit after their
// first paint: wall time from start to exit, CPU time and peak resident memory. The bare
// window with one line of text runs too, as a reference for what any text costs.
//
//   quorvane-startup-benchmark [RUNS] [--summary FILE]     default 11 runs of each
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSummary.h"

namespace {

constexpr double goalRatio = 1.2;

struct ProcessCost {
    double wallMs = 0;
    double cpuMs = 0;
    double peakRssMiB = 0;
};

double ms(const timeval& t)
{
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Runs the program to its end with the environment's additions; it must exit with 0.
ProcessCost runProcess(const std::string& program, const std::vector<std::string>& environment,
                       const char* argument = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + program);
    if (pid == 0) {
        for (const std::string& entry : environment)
            putenv(const_cast<char*>(entry.c_str()));
        // The programs' own messages (e.g. Qt's font warnings) are not figures; should
        // they not be silenced, they only add noise.
        [[maybe_unused]] const std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("lost " + program);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " did not exit with 0 after its first paint");
    return {wall, ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A private runtime directory (no running copy is met) and a bench with one probe.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-startup-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        std::ofstream(dir_ / "bench.json")
            << R"({ "probes": [ { "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older" } ] })"
            << "\n";
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::vector<std::string> environment() const
    {
        return {"QT_QPA_PLATFORM=offscreen", "QUORVANE_EXIT_AFTER_FIRST_PAINT=1",
                "QUORVANE_SIM=" + (dir_ / "bench.json").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()};
    }

private:
    std::filesystem::path dir_;
};

struct Medians {
    double wallMs, cpuMs, peakRssMiB;
};

Medians medians(const std::vector<ProcessCost>& runs)
{
    std::vector<double> wall, cpu, rss;
    for (const ProcessCost& run : runs) {
        wall.push_back(run.wallMs);
        cpu.push_back(run.cpuMs);
        rss.push_back(run.peakRssMiB);
    }
    return {median(wall), median(cpu), median(rss)};
}

void report(const std::string& summary, const char* figure, double value, double text, double baseline,
            const char* unit)
{
    const double ratio = value / baseline;
    std::printf("  %-18s %10.1f %10.1f %7.2fx  %-9s %10.1f %7.2fx\n", figure, value, baseline, ratio,
                ratio <= goalRatio ? "met" : "not met", text, text / baseline);
    appendSummaryRow(summary, {.figure = std::string("start-up, one probe: ") + figure,
                               .value = value,
                               .baseline = "bare Qt window",
                               .baselineValue = baseline,
                               .unit = unit,
                               .goal = "<= 1.2x",
                               .met = ratio <= goalRatio});
    appendFigureRow(summary, std::string("  reference, bare window with one line of text: ") + figure, text,
                    "bare Qt window", baseline, unit);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const std::string summary = takeSummaryOption(args, "quorvane-startup-benchmark");
        const int runs = args.empty() ? 11 : std::max(1, std::atoi(args[0].c_str()));
        Scratch scratch;
        const std::vector<std::string> environment = scratch.environment();

        // One run each first, so that both start from a warm page cache.
        runProcess(QUORVANE_UPDATE_PROGRAM, environment);
        runProcess(BARE_WINDOW_PROGRAM, environment);
        runProcess(BARE_WINDOW_PROGRAM, environment, "--text");
        // Taking turns, so that load from other processes spreads over all three.
        std::vector<ProcessCost> program, bare, text;
        for (int i = 0; i < runs; ++i) {
            program.push_back(runProcess(QUORVANE_UPDATE_PROGRAM, environment));
            bare.push_back(runProcess(BARE_WINDOW_PROGRAM, environment));
            text.push_back(runProcess(BARE_WINDOW_PROGRAM, environment, "--text"));
        }
        const Medians p = medians(program);
        const Medians b = medians(bare);
        const Medians t = medians(text);
        std::printf("Start-up to the first paint and exit, offscreen, %d runs of each, medians\n", runs);
        std::printf("  %-18s %10s %10s %8s  %-9s %10s %8s\n", "", "program", "bare", "ratio", "<= 1.2x", "bare+text",
                    "ratio");
        report(summary, "wall time (ms)", p.wallMs, t.wallMs, b.wallMs, "ms");
        report(summary, "CPU time (ms)", p.cpuMs, t.cpuMs, b.cpuMs, "ms");
        report(summary, "peak RSS (MiB)", p.peakRssMiB, t.peakRssMiB, b.peakRssMiB, "MiB");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-startup-benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}
