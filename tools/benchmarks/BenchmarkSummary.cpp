// The benchmarks' summary rows, written as tab-separated lines for scripts/bench.
#include "BenchmarkSummary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Each call opens, appends and closes the file on its own, so rows from earlier calls and other
// programs stay in place.
void appendSummaryRow(const std::string& path, const SummaryRow& row, std::optional<double> measuredRatio)
{
    // Without --summary, takeSummaryOption returns an empty path, so callers can append their rows
    // unconditionally.
    if (path.empty())
        return;
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        throw std::runtime_error("cannot write the summary to " + path);
    // A measured ratio takes precedence; a zero baseline gives 0 instead of a division by zero,
    // and that prints as "0.000%".
    const double ratio = measuredRatio ? *measuredRatio : row.baselineValue != 0 ? row.value / row.baselineValue : 0;
    // Small shares (host time against a device's) read better in percent.
    char ratioText[32];
    if (ratio < 0.1)
        std::snprintf(ratioText, sizeof ratioText, "%.3f%%", ratio * 100);
    else
        std::snprintf(ratioText, sizeof ratioText, "%.2fx", ratio);
    // An empty goal or unset met becomes "-", which keeps eight columns in the line. Texts go out
    // unescaped, so they must hold no tab or line break.
    std::fprintf(file, "%s\t%.4g\t%s\t%.4g\t%s\t%s\t%s\t%s\n", row.figure.c_str(), row.value, row.baseline.c_str(),
                 row.baselineValue, row.unit.c_str(), ratioText, row.goal.empty() ? "-" : row.goal.c_str(),
                 row.met ? (*row.met ? "yes" : "no") : "-");
    std::fclose(file);
}

void appendFigureRow(const std::string& path, const std::string& figure, double value, const std::string& baseline,
                     double baselineValue, const std::string& unit)
{
    appendSummaryRow(path, {.figure = figure,
                            .value = value,
                            .baseline = baseline,
                            .baselineValue = baselineValue,
                            .unit = unit,
                            .goal = "",
                            .met = std::nullopt});
}

std::string takeSummaryOption(std::vector<std::string>& args, const char* program)
{
    const auto it = std::find(args.begin(), args.end(), "--summary");
    if (it == args.end())
        return {};
    if (it + 1 == args.end()) {
        std::fprintf(stderr, "%s: --summary needs a file name\n", program);
        std::exit(2);
    }
    // The name is copied before the erase, which invalidates the iterator.
    std::string path = *(it + 1);
    // Both words go, so that what is left can be passed on as benchmark flags.
    args.erase(it, it + 2);
    return path;
}

// Taking the values by copy lets the sort leave the caller's order alone.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 1, 2, 3, 4 the index is 4 / 2 = 2, which gives 3.
    return values[values.size() / 2];
}
