// What a run that installs several probes at the same time tells its user: each probe's
// installation through an InstallOutput of its own, and what concerns the whole run.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "InstallOutput.h"

class ParallelOutput {
public:
    virtual ~ParallelOutput() = default;

    // The output of one probe's installation, from before its worker starts to its
    // result; several are open at the same time.
    virtual std::unique_ptr<InstallOutput> probe(const UsbDeviceInfo& device) = 0;
    // The first stop request while probes are being installed: said once for them all.
    virtual void stopping() = 0;
    // After every probe.
    virtual void summary(const std::vector<ProbeResult>& results) = 0;
};

// JSON lines: each probe's events as one installation writes them, carrying its serial
// number, interleaved as they happen; the summary as install --all writes it.
class JsonParallelOutput : public ParallelOutput {
public:
    explicit JsonParallelOutput(std::ostream& out) : out_(out) {}
    std::unique_ptr<InstallOutput> probe(const UsbDeviceInfo& device) override;
    void stopping() override {} // each probe's own "stopping" event says it
    void summary(const std::vector<ProbeResult>& results) override;

private:
    std::ostream& out_;
};

// Text. On a terminal (`columns` > 0): a block of one line per probe being installed
// (serial number, variant, phase, bar, percent, rate, time left), redrawn in place with
// cursor movements, and each probe's result scrolling up above the block as it comes.
// Into a pipe or a file: one line per phase per probe, each starting with the serial
// number (station style: result lines only, as watch writes them one by one).
class ProbeBoard : public ParallelOutput {
public:
    enum class Style { batch, station };

    ProbeBoard(std::ostream& out, std::ostream& err, Style style, std::function<int()> columns,
               std::function<double()> seconds);
    ~ProbeBoard() override;

    std::unique_ptr<InstallOutput> probe(const UsbDeviceInfo& device) override;
    void stopping() override;
    void summary(const std::vector<ProbeResult>& results) override;

    struct Entry; // one probe's line
    class Probe;  // one probe's InstallOutput

private:
    friend class Probe;
    bool terminal() const { return columns_() > 0; }
    // Prints `above` (whole lines) above the block, then redraws the block.
    void redraw(const std::vector<std::string>& above = {});
    // Takes the block off the screen, e.g. before something goes to standard error.
    void clearBlock();
    void remove(const Entry* entry);
    std::string lineOf(const Entry& entry, int columns) const;
    void finished(Entry& entry, const ProbeResult& result);

    std::ostream& out_;
    std::ostream& err_;
    Style style_;
    std::function<int()> columns_;
    std::function<double()> seconds_;
    std::vector<Entry*> entries_; // the block, in the order the probes began
    std::size_t drawn_ = 0;       // lines of the block on the screen now
};
