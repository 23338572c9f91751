// Start-up of quorvane-update with one simulated probe next to a bare Qt window of the
// same size, both as whole processes on the offscreen platform that exit after their
// first paint: wall time from start to exit, CPU time and peak resident memory. The bare
// window with one line of text runs too, as a reference for what any text costs.
//
// With --windows, the same pair built for Windows runs under Wine instead (Wine has no
// probes, so the program shows its no-probe page), on the display of the environment:
// the ratio is the figure; Wine's absolute times say little about Windows'.
//
//   quorvane-startup-benchmark [RUNS] [--summary FILE]     default 11 runs of each
//   quorvane-startup-benchmark [RUNS] [--summary FILE] --windows WINE_RUN FOLDER BARE_WINDOW_EXE
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

using Command = std::vector<std::string>;

// Runs the command to its end with the environment's additions; it must exit with 0.
ProcessCost runProcess(const Command& command, const std::vector<std::string>& environment)
{
    const std::string& program = command.front();
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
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
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // A program that never paints (a missing plugin, a message box of Qt's under Wine)
    // must end the benchmark, not hang it.
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid)
            break;
        if (ended < 0)
            throw std::runtime_error("lost " + program);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            throw std::runtime_error(program + " did not end within 120 s of its start");
        }
        usleep(2000);
    }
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

void report(const std::string& summary, const std::string& what, const char* figure, double value, double text,
            double baseline, const char* unit)
{
    const double ratio = value / baseline;
    std::printf("  %-18s %10.1f %10.1f %7.2fx  %-9s %10.1f %7.2fx\n", figure, value, baseline, ratio,
                ratio <= goalRatio ? "met" : "not met", text, text / baseline);
    appendSummaryRow(summary, {.figure = what + ": " + figure,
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
        Scratch scratch;
        std::vector<std::string> environment = scratch.environment();
        Command updater{QUORVANE_UPDATE_PROGRAM};
        Command bareWindow{BARE_WINDOW_PROGRAM};
        std::string what = "start-up, one probe";
        std::string where = "offscreen";
        const auto windows = std::find(args.begin(), args.end(), "--windows");
        if (windows != args.end()) {
            if (args.end() - windows < 4)
                throw std::runtime_error("--windows needs WINE_RUN FOLDER BARE_WINDOW_EXE");
            const std::string wineRun = windows[1];
            const std::string folder = windows[2];
            updater = {wineRun, folder + "/quorvane-update.exe"};
            bareWindow = {wineRun, windows[3]};
            // The bare window finds Qt's DLLs where the program's folder has them (its
            // plugins through the qt.conf the build puts beside it).
            environment = {"QUORVANE_EXIT_AFTER_FIRST_PAINT=1", "WINEPATH=Z:" + folder};
            what = "start-up under Wine, no probe";
            where = "Windows programs under Wine";
            args.erase(windows, windows + 4);
        }
        const int runs = args.empty() ? 11 : std::max(1, std::atoi(args[0].c_str()));
        Command bareWithText = bareWindow;
        bareWithText.push_back("--text");

        // One run each first, so that both start from a warm page cache.
        runProcess(updater, environment);
        runProcess(bareWindow, environment);
        runProcess(bareWithText, environment);
        // Taking turns, so that load from other processes spreads over all three.
        std::vector<ProcessCost> program, bare, text;
        for (int i = 0; i < runs; ++i) {
            program.push_back(runProcess(updater, environment));
            bare.push_back(runProcess(bareWindow, environment));
            text.push_back(runProcess(bareWithText, environment));
        }
        const Medians p = medians(program);
        const Medians b = medians(bare);
        const Medians t = medians(text);
        std::printf("Start-up to the first paint and exit, %s, %d runs of each, medians\n", where.c_str(), runs);
        std::printf("  %-18s %10s %10s %8s  %-9s %10s %8s\n", "", "program", "bare", "ratio", "<= 1.2x", "bare+text",
                    "ratio");
        report(summary, what, "wall time (ms)", p.wallMs, t.wallMs, b.wallMs, "ms");
        report(summary, what, "CPU time (ms)", p.cpuMs, t.cpuMs, b.cpuMs, "ms");
        report(summary, what, "peak RSS (MiB)", p.peakRssMiB, t.peakRssMiB, b.peakRssMiB, "MiB");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-startup-benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}
