// An installation run as JSON lines on standard output: an object per probe start,
// phase, progress step, note and result, then a summary.
#pragma once

#include <iosfwd>
#include <string>

#include "InstallOutput.h"

class JsonInstallOutput : public InstallOutput {
public:
    explicit JsonInstallOutput(std::ostream& out) : out_(out) {}

    void starting(const UsbDeviceInfo& device, const FirmwareImageEntry& row, const ImageSource& image) override;
    void phase(InstallPhase phase, const std::string& text, std::uint64_t total) override;
    void advanced(std::uint64_t done) override;
    void note(const std::string& text) override;
    void stopping() override;
    void result(const ProbeResult& result) override;
    void summary(const std::vector<ProbeResult>& results) override;

private:
    std::ostream& out_;
    std::string serial_;  // of the probe being installed
    InstallPhase phase_ = InstallPhase::readInfo;
    std::uint64_t total_ = 0;
};
