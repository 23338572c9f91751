// A console reporter for Google Benchmark that also keeps each benchmark's median over
// its repetitions, so a benchmark program can put figures and baselines side by side;
// and the run of the registered benchmarks with the defaults our figures need.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    struct Median {
        double cpuTime = 0;  // in the benchmark's time unit, per iteration
        double realTime = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // One repetition only: its figures are the median.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (run.error_occurred || !(single || run.aggregate_name == "median"))
                continue;
            Median& median = medians_[run.run_name.function_name];
            median.cpuTime = run.GetAdjustedCPUTime();
            median.realTime = run.GetAdjustedRealTime();
            for (const auto& [name, counter] : run.counters)
                median.counters[name] = counter.value;
        }
    }

    // The median of the benchmark registered under name; zeros if it did not run.
    Median median(const std::string& name) const
    {
        const auto it = medians_.find(name);
        return it == medians_.end() ? Median{} : it->second;
    }

private:
    std::map<std::string, Median> medians_;
};

// Runs the registered benchmarks into reporter: medians of 9 repetitions that take turns
// with the other benchmarks' (a burst of load from other processes then does not fall
// on a figure or its baseline only). Flags in args come later and override these.
// False when a flag is not understood.
inline bool runWithMedians(const char* program, std::vector<std::string> args, MedianReporter& reporter)
{
    std::vector<std::string> flags = {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=9",
                                      "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
    flags.insert(flags.end(), args.begin(), args.end());
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (std::string& flag : flags)
        argv.push_back(flag.data());
    int argc = static_cast<int>(argv.size());
    benchmark::Initialize(&argc, argv.data());
    if (benchmark::ReportUnrecognizedArguments(argc, argv.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}
