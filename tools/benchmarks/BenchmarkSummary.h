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
// unit, ratio (value / baseline value), goal, met ("yes", "no" or "-").
void appendSummaryRow(const std::string& path, const SummaryRow& row);

// Removes "--summary FILE" from args and returns FILE; empty when it is not there.
std::string takeSummaryOption(std::vector<std::string>& args);

// The median of the values (the upper one of an even count); 0 for none.
double median(std::vector<double> values);
