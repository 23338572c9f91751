// An installation run as text: one line per phase when standard output is a pipe or a
// file, a progress bar redrawn in place when it is a terminal.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "InstallOutput.h"
#include "ProgressBar.h"

class TextInstallOutput : public InstallOutput {
public:
    enum class Style {
        single,  // install: every phase, the outcome, errors on stderr
        batch,   // install --all: the same per probe, errors naming the probe, then a summary
        station, // watch: one result line per probe (phases only as a transient bar on a terminal)
    };

    // `columns` gives the terminal's width, 0 when `out` is no terminal; asked at every
    // redraw, so a resized window is followed. `seconds` is a steady clock for the rate.
    TextInstallOutput(std::ostream& out, std::ostream& err, Style style, std::function<int()> columns,
                      std::function<double()> seconds);

    void starting(const UsbDeviceInfo& device, const FirmwareImageEntry& row, const ImageSource& image) override;
    void phase(InstallPhase phase, const std::string& text, std::uint64_t total) override;
    void advanced(std::uint64_t done) override;
    void note(const std::string& text) override;
    void stopping() override;
    void result(const ProbeResult& result) override;
    void summary(const std::vector<ProbeResult>& results) override;

    // The counts of a run: "2 installed, 1 failed", or "no probes".
    static std::string counts(const std::vector<ProbeResult>& results);

private:
    enum class Line {
        none,
        plain,     // "text..." waiting for " done"
        bar,       // a progress bar on a terminal
        transient, // watch on a terminal: the current step, replaced by the result line
    };

    void drawBar(bool finished);
    void closeLine(bool succeeded);
    void clearLine();

    std::ostream& out_;
    std::ostream& err_;
    Style style_;
    std::function<int()> columns_;
    std::function<double()> seconds_;
    Line line_ = Line::none;
    int drawnColumns_ = 0;
    std::string serial_;
    ProgressLine bar_;
    double phaseStart_ = 0;
};
