// An installation run as JSON lines on standard output: an object per probe start,
// phase, progress step, note and result, then a summary.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "InstallOutput.h"

// The names the events give phases and results, and those names read back (by the
// coordinator of a parallel run, from its workers' lines); nothing for an unknown name.
const char* phaseName(InstallPhase phase);
const char* statusName(ProbeStatus status);
std::optional<InstallPhase> phaseNamed(const std::string& name);
std::optional<ProbeStatus> statusNamed(const std::string& name);

class JsonInstallOutput : public InstallOutput {
public:
    explicit JsonInstallOutput(std::ostream& out) : out_(out) {}

    // For a worker of a parallel run, whose reader is its coordinator: progress lines go
    // out together, at most every `interval` seconds of `seconds` (or with the next line
    // of another kind, which goes out at once). Every line is still written, in order;
    // the coordinator is woken a few times a second rather than at every chunk.
    void holdProgress(std::function<double()> seconds, double interval);

    void starting(const UsbDeviceInfo& device, const FirmwareImageEntry& row, const ImageSource& image) override;
    void phase(InstallPhase phase, const std::string& text, std::uint64_t total) override;
    void advanced(std::uint64_t done) override;
    void note(const std::string& text) override;
    void stopping() override;
    void result(const ProbeResult& result) override;
    void summary(const std::vector<ProbeResult>& results) override;

private:
    void write(const nlohmann::ordered_json& line);

    std::ostream& out_;
    std::function<double()> seconds_; // set: progress lines are held
    double interval_ = 0;
    double flushed_ = 0;
    std::string serial_;  // of the probe being installed
    InstallPhase phase_ = InstallPhase::readInfo;
    std::uint64_t total_ = 0;
};
