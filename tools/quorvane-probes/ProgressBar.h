// One line of a terminal progress bar: phase text, bar, percent, bytes, rate, time left.
#pragma once

#include <cstdint>
#include <string>

struct ProgressLine {
    std::string text;         // the phase
    std::uint64_t done = 0;   // bytes so far
    std::uint64_t total = 0;  // bytes in the phase
    double seconds = 0;       // since the phase began
    bool finished = false;    // the phase completed: "done" instead of the time left
    bool bytes = true;        // show "done / total KiB" (dropped before the rate when false)
};

// The line exactly `columns` - 1 characters wide (a full-width line would wrap on some
// terminals), so a carriage return and the next line overwrite it completely. What
// does not fit goes first: the rate, then the bytes, then the time left; only then is
// the phase text cut at its end. The percent stays as long as anything fits. Without
// `bytes`, the rate is kept and goes before the time left.
std::string formatProgressLine(const ProgressLine& line, int columns);

// A line of plain text made exactly `columns` - 1 characters wide, cut at the end if need be.
std::string formatStatusLine(const std::string& text, int columns);

// "341.8 KiB", "1.25 MiB", "512 B": a byte count for people.
std::string formatByteCount(std::uint64_t bytes);
