// The installation against a probe replayed from a trace: the host's cost of installing
// as the recorded probe answered (its pace on the virtual clock), next to the time the
// recorded installation took. A user's trace of a real probe measures the program
// against that probe's timing without the probe.
#pragma once

#include <string>

// Replays the trace's first probe `runs` times; prints the medians and appends the
// figure to `summary` (when not empty). Throws HException when the trace cannot be read
// or the installation parts from it (the report says where).
void benchReplayRuns(const std::string& trace, int runs, const std::string& summary);
