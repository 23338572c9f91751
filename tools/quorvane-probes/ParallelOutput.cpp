// The outputs of a parallel installation: JSON lines passed on with their serial, and
// the text board of one line per running probe.
#include "ParallelOutput.h"

#include <algorithm>
#include <ostream>

#include "JsonInstallOutput.h"
#include "ProbeSelection.h"
#include "ProgressBar.h"
#include "TextInstallOutput.h"
#include "firmware/FirmwareCatalogue.h"

// Each probe needs an object of its own, because JsonInstallOutput keeps the serial, phase and
// total of the installation it reports; only the stream is shared.
std::unique_ptr<InstallOutput> JsonParallelOutput::probe(const UsbDeviceInfo& /*device*/)
{
    return std::make_unique<JsonInstallOutput>(out_);
}

void JsonParallelOutput::summary(const std::vector<ProbeResult>& results)
{
    JsonInstallOutput(out_).summary(results);
}

namespace {

// Erase to the end of the line; erase to the end of the screen.
const char* const eraseLine = "\x1b[K";
const char* const eraseBelow = "\x1b[J";

// lineOf pads these words to the length of "connecting", the longest of them. A longer word added
// here would push that line's bar out of its column unless the width there changes too.
const char* phaseWord(InstallPhase phase)
{
    switch (phase) {
    case InstallPhase::readInfo:
        return "reading";
    case InstallPhase::connect:
        return "connecting";
    case InstallPhase::erase:
        return "erasing";
    case InstallPhase::download:
        return "writing";
    case InstallPhase::verify:
        return "verifying";
    }
    return "";
}

// "Granite" for "Quorvane Granite": every variant bears the maker's name, and the
// line has little room.
std::string shortVariant(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    if (!row)
        return "product id " + std::to_string(device.productId);
    const std::string name = row->name;
    const std::string maker = "Quorvane ";
    // rfind with position 0 can match only at the start, so this is a prefix test; a name without
    // the prefix is returned whole.
    return name.rfind(maker, 0) == 0 ? name.substr(maker.size()) : name;
}

// Text already as wide as the column comes back uncut.
std::string padded(const std::string& text, std::size_t width)
{
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// A probe's result as one line that names it, for a log of many probes.
std::string resultSentence(const std::string& serial, const ProbeResult& result)
{
    // A result can come without an image: ProbeInstaller reports an unsupported probe before it
    // has chosen one.
    const std::string version = result.image ? result.image->version.display() : std::string();
    switch (result.status) {
    case ProbeStatus::installed:
        return serial + ": Installed firmware " + version + ".";
    case ProbeStatus::upToDate:
        return serial + ": Firmware " + version + " is already installed; nothing to do (--force installs it again).";
    case ProbeStatus::unsupported:
        return serial + ": Not supported (product id " + std::to_string(result.device.productId) + "); left alone.";
    case ProbeStatus::refused:
    // Empty because finished() writes these two to standard error itself, with the result's
    // message.
    case ProbeStatus::failed:
        return {};
    case ProbeStatus::stopped:
        return serial + ": Not installed: stopped by request.";
    }
    return {};
}

} // namespace

// Each Entry lives inside its Probe, and the board's entries_ holds plain pointers to it. An Entry
// must therefore be taken off the board before its Probe goes away.
struct ProbeBoard::Entry {
    std::string serial;
    std::string variant;
    bool started = false;
    bool counted = false;  // a chunked phase: bar, percent, rate
    InstallPhase phase = InstallPhase::readInfo;
    ProgressLine progress;
    double phaseStart = 0;
};

// Turns the events of one installation into changes to its Entry, then has the board redraw the
// whole block, or writes a line of its own when there is no terminal. The board must outlive every
// Probe, since the destructor calls back into it.
class ProbeBoard::Probe : public InstallOutput {
public:
    Probe(ProbeBoard& board, const UsbDeviceInfo& device) : board_(board)
    {
        entry_.serial = printable(device.serialNumber());
        entry_.variant = shortVariant(device);
        board_.entries_.push_back(&entry_);
        if (board_.terminal())
            board_.redraw();
    }
    // Covers an output dropped before its result came. After result() the entry is already gone
    // and this removes nothing.
    ~Probe() override { board_.remove(&entry_); }

    void starting(const UsbDeviceInfo& /*device*/, const FirmwareImageEntry& row, const ImageSource& image) override
    {
        entry_.started = true;
        if (board_.terminal())
            return board_.redraw();
        if (board_.style_ == Style::batch)
            board_.out_ << entry_.serial << ": Installing firmware " << image.version.display()
                        << (image.path.empty() ? std::string() : " from " + printable(image.path)) << " on "
                        << row.name << "\n"
                        << std::flush;
    }

    void phase(InstallPhase phase, const std::string& text, std::uint64_t total) override
    {
        entry_.phase = phase;
        // A total of 0 means the phase has nothing to count, as when ProbeInstaller reads the
        // installed firmware or connects; the line then shows the word without a bar.
        entry_.counted = total > 0;
        entry_.progress = ProgressLine{text, 0, total, 0, false, false};
        // Elapsed time restarts with each phase, so the time spent erasing does not count towards
        // the download.
        entry_.phaseStart = board_.seconds_();
        if (board_.terminal())
            return board_.redraw();
        if (board_.style_ == Style::batch)
            board_.out_ << entry_.serial << ": " << text
                        << (total > 0 ? " (" + std::to_string(total) + " bytes)" : std::string()) << "\n"
                        << std::flush;
    }

    void advanced(std::uint64_t done) override
    {
        // Without a terminal the count is only stored, so a log does not get a line for every
        // chunk.
        entry_.progress.done = done;
        if (board_.terminal())
            board_.redraw();
    }

    void note(const std::string& text) override
    {
        if (board_.style_ == Style::station)
            return;
        const std::string line = entry_.serial + ": " + text;
        if (board_.terminal())
            return board_.redraw({line});
        board_.out_ << line << "\n" << std::flush;
    }

    void stopping() override {} // the board says it once for every probe

    void result(const ProbeResult& result) override
    {
        // The entry leaves first, so that the redraw in finished() shows the result above the
        // block and no longer draws this probe's running line.
        board_.remove(&entry_);
        board_.finished(entry_, result);
    }

    void summary(const std::vector<ProbeResult>& /*results*/) override {}

private:
    ProbeBoard& board_;
    Entry entry_;
};

ProbeBoard::ProbeBoard(std::ostream& out, std::ostream& err, Style style, std::function<int()> columns,
                       std::function<double()> seconds)
    : out_(out), err_(err), style_(style), columns_(std::move(columns)), seconds_(std::move(seconds))
{
}

ProbeBoard::~ProbeBoard() = default;

std::unique_ptr<InstallOutput> ProbeBoard::probe(const UsbDeviceInfo& device)
{
    return std::make_unique<Probe>(*this, device);
}

void ProbeBoard::remove(const Entry* entry)
{
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
}

// Column widths are taken from the entries on the board at this moment, so they can change as
// probes come and go. The lines still agree with each other because redraw() writes all of them
// again each time.
std::string ProbeBoard::lineOf(const Entry& entry, int columns) const
{
    std::size_t serialWidth = 0, variantWidth = 0;
    for (const Entry* e : entries_) {
        serialWidth = std::max(serialWidth, e->serial.size());
        variantWidth = std::max(variantWidth, e->variant.size());
    }
    // Until starting() is called, phase still has its default, readInfo, which would wrongly read
    // as "reading".
    const std::string word = entry.started ? phaseWord(entry.phase) : "starting";
    // Serial numbers, variants and phases line up, and so do the bars after them.
    const std::string text = padded(entry.serial, serialWidth) + " " + padded(entry.variant, variantWidth) + " " +
                             padded(word, sizeof "connecting" - 1);
    if (!entry.counted)
        return formatStatusLine(text, columns);
    // A copy, since the entry is const here: the aligned columns replace the phase's own text, and
    // the seconds are worked out at each redraw.
    ProgressLine line = entry.progress;
    line.text = text;
    line.seconds = seconds_() - entry.phaseStart;
    return formatProgressLine(line, columns);
}

// Between calls the cursor rests on the line below the block, so moving up drawn_ lines reaches
// its top. With 3 lines drawn and one probe just finished, it goes up 3, writes 1 result and 2
// entries, and leaves drawn_ at 2.
void ProbeBoard::redraw(const std::vector<std::string>& above)
{
    const int columns = columns_();
    out_ << "\r";
    // Skipped at 0 because terminals take a count of 0 as 1, which would overwrite the line above.
    if (drawn_ > 0)
        out_ << "\x1b[" << drawn_ << "A";
    for (const std::string& line : above)
        out_ << line << eraseLine << "\n";
    for (const Entry* entry : entries_)
        out_ << lineOf(*entry, columns) << eraseLine << "\n";
    // If the block shrank with too few lines above it to make up for that, old lines remain below
    // the cursor; this removes them.
    out_ << eraseBelow << std::flush;
    // The lines in `above` are not counted, so the next redraw leaves them in place.
    drawn_ = entries_.size();
}

void ProbeBoard::clearBlock()
{
    if (drawn_ > 0)
        out_ << "\r\x1b[" << drawn_ << "A" << eraseBelow << std::flush;
    // With 0 here the next redraw starts at the cursor, below whatever was written meanwhile,
    // instead of moving up over it.
    drawn_ = 0;
}

void ProbeBoard::finished(Entry& entry, const ProbeResult& result)
{
    const bool failure = result.status == ProbeStatus::refused || result.status == ProbeStatus::failed;
    // Station style puts every result on standard output, failures included. In batch style a
    // failure leaves this empty and takes the branch below.
    const std::string line =
        style_ == Style::station ? resultLine(result) : failure ? std::string() : resultSentence(entry.serial, result);
    if (failure && style_ == Style::batch) {
        // Standard error is usually the same terminal: the block leaves it first.
        if (terminal())
            clearBlock();
        // Flushed first so that earlier lines come before the error when both streams end up in
        // the same place.
        out_ << std::flush;
        err_ << "quorvane-probes: " << entry.serial << ": " << printable(result.message) << "\n" << std::flush;
        if (terminal())
            redraw();
        return;
    }
    if (terminal())
        return redraw({line});
    out_ << line << "\n" << std::flush;
}

void ProbeBoard::stopping()
{
    // Output that went away is the stop: StopRequests has said so on standard error.
    if (out_.fail())
        return;
    // The block is taken down and drawn again below the message, as for a failed probe.
    if (terminal())
        clearBlock();
    err_ << "quorvane-probes: stopping once the probes being installed are done; Ctrl+C again abandons them\n"
         << std::flush;
    if (terminal())
        redraw();
}

void ProbeBoard::summary(const std::vector<ProbeResult>& results)
{
    if (terminal())
        clearBlock();
    // The summary comes from a temporary TextInstallOutput given the same streams and the matching
    // style. Its column count is fixed at 0, which the board itself takes to mean no terminal.
    TextInstallOutput(out_, err_,
                      style_ == Style::batch ? TextInstallOutput::Style::batch : TextInstallOutput::Style::station,
                      [] { return 0; }, seconds_)
        .summary(results);
}
