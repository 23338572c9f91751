// One row of the table scripts/bench prints: a figure beside its baseline, their ratio
// and the goal on it. Each benchmark appends its rows to the file named by --summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct SummaryRow {
    std::string figure;       // what was measured, e.g. "poll, 127 interfaces: CPU per poll"
    double value = 0;
    std::string baseline;     // what it is compared with, e.g. "bare SetupAPI walk"
    double baselineValue = 0;
    std::string unit;         // of both values
    std::string goal;         // e.g. "<= 1.5x"; empty: a figure without a goal
    std::optional<bool> met;  // unset without a goal
};

// Appends the row as one tab-separated line: figure, value, baseline, baseline value,
// unit, ratio (value / baseline value, as "1.50x" or, below 0.1, "0.004%"), goal, met
// ("yes", "no" or "-").
// The ratio is value / baseline value unless measured itself (e.g. the median of paired
// runs' ratios, which is steadier than a ratio of two medians on a busy machine).
void appendSummaryRow(const std::string& path, const SummaryRow& row, std::optional<double> ratio = std::nullopt);

// A row without a goal: a figure for reading beside its baseline.
void appendFigureRow(const std::string& path, const std::string& figure, double value, const std::string& baseline,
                     double baselineValue, const std::string& unit);

// Removes "--summary FILE" from args and returns FILE; empty when it is not there. Without
// a FILE after it, says so on stderr as program and exits with 2.
std::string takeSummaryOption(std::vector<std::string>& args, const char* program);

// The median of the values (the upper one of an even count); 0 for none.
double median(std::vector<double> values);
