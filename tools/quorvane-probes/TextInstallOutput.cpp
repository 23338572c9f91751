// Text output of installations: plain phase lines for logs, a bar for people.
#include "TextInstallOutput.h"

#include <ostream>

#include "ProbeSelection.h"
#include "firmware/FirmwareCatalogue.h"

// Shows installations as text, with line_ recording what kind of unfinished line the output
// currently ends in. phase opens such a line, advanced redraws it if it is a bar, and the next
// phase, a note or the result closes or erases it. Every method that prints has to settle the open
// line first, or its text would run into it. The style decides how much is shown: station keeps
// only result lines and overwrites its progress, while single and batch leave each phase standing.
TextInstallOutput::TextInstallOutput(std::ostream& out, std::ostream& err, Style style,
                                     std::function<int()> columns, std::function<double()> seconds)
    : out_(out), err_(err), style_(style), columns_(std::move(columns)), seconds_(std::move(seconds))
{
}

void TextInstallOutput::starting(const UsbDeviceInfo& device, const FirmwareImageEntry& row, const ImageSource& image)
{
    // Kept for the station style, whose later phase lines begin with it.
    serial_ = printable(device.serialNumber());
    if (style_ == Style::station)
        return;
    out_ << "Installing firmware " << image.version.display()
         << (image.path.empty() ? std::string() : " from " + printable(image.path)) << " on " << row.name << " "
         << serial_ << "\n";
}

void TextInstallOutput::phase(InstallPhase /*phase*/, const std::string& text, std::uint64_t total)
{
    // The arrival of a new phase means the one before it succeeded.
    closeLine(true);
    const int columns = columns_();
    // A bar needs both a terminal and a size to measure against; a phase with total 0 gets a line
    // of text instead.
    if (columns > 0 && total > 0) {
        bar_ = ProgressLine{style_ == Style::station ? serial_ + ": " + text : text, 0, total, 0, false};
        phaseStart_ = seconds_();
        line_ = Line::bar;
        drawBar(false);
        return;
    }
    if (style_ == Style::station) {
        if (columns > 0) {
            out_ << "\r" << formatStatusLine(serial_ + ": " + text + "...", columns) << std::flush;
            drawnColumns_ = columns;
            line_ = Line::transient;
        }
        return;
    }
    out_ << text;
    if (total > 0)
        out_ << " (" << total << " bytes)";
    // The line is left open for closeLine to add \" done\", and flushed so that it can be read
    // while the phase runs.
    out_ << "..." << std::flush;
    line_ = Line::plain;
}

void TextInstallOutput::advanced(std::uint64_t done)
{
    if (line_ != Line::bar)
        return;
    bar_.done = done;
    drawBar(false);
}

void TextInstallOutput::drawBar(bool finished)
{
    // Asked afresh, so a resized window is followed; with no width the bar is left as it was last
    // drawn.
    const int columns = columns_();
    if (columns <= 0)
        return;
    // A narrower window would wrap the old line; start the redraw on a clean one.
    if (drawnColumns_ > columns)
        out_ << "\n";
    bar_.seconds = seconds_() - phaseStart_;
    bar_.finished = finished;
    out_ << "\r" << formatProgressLine(bar_, columns) << std::flush;
    drawnColumns_ = columns;
}

void TextInstallOutput::clearLine()
{
    // Blanks the width that was drawn, not the present one: a line drawn for 80 columns is 79
    // characters long and gets 79 spaces. The second carriage return puts the cursor back at the
    // start for whatever comes next.
    if (line_ == Line::bar || line_ == Line::transient)
        out_ << "\r" << std::string(static_cast<std::size_t>(drawnColumns_ > 1 ? drawnColumns_ - 1 : 0), ' ') << "\r"
             << std::flush;
    line_ = Line::none;
}

void TextInstallOutput::closeLine(bool succeeded)
{
    switch (line_) {
    case Line::none:
        return;
    case Line::plain:
        out_ << (succeeded ? " done\n" : "\n") << std::flush;
        break;
    case Line::bar:
        if (style_ == Style::station)
            return; // stays until the result line replaces it
        // The last redraw shows \"done\" in place of the time left; after a failure the bar stays
        // where it stopped.
        if (succeeded)
            drawBar(true);
        out_ << "\n" << std::flush;
        break;
    // Left open as well, since the next station line or the result overwrites it.
    case Line::transient:
        return;
    }
    line_ = Line::none;
}

void TextInstallOutput::note(const std::string& text)
{
    if (style_ == Style::station)
        return;
    closeLine(true);
    out_ << text << "\n";
}

void TextInstallOutput::stopping()
{
    // Output that went away is the stop: StopRequests has said so on standard error.
    if (out_.fail())
        return;
    // The message goes to the error stream, which may share the terminal with the bar, so the bar
    // is taken away first and drawn again below it.
    const bool redraw = line_ == Line::bar;
    if (redraw) {
        clearLine();
        // clearLine has reset the state to none, and advanced would ignore all further progress
        // without this.
        line_ = Line::bar;
    }
    err_ << "quorvane-probes: stopping once this probe is done; Ctrl+C again abandons it\n" << std::flush;
    if (redraw)
        drawBar(false);
}

void TextInstallOutput::result(const ProbeResult& result)
{
    if (style_ == Style::station) {
        clearLine();
        out_ << resultLine(result) << "\n" << std::flush;
        return;
    }
    // Only a failure cuts the phase in hand short; refusals and skips come after reading.
    closeLine(result.status != ProbeStatus::failed);
    // A result need not carry an image, so the version may be empty here.
    const std::string version = result.image ? result.image->version.display() : std::string();
    switch (result.status) {
    case ProbeStatus::installed:
        out_ << "Installed firmware " << version << ".\n";
        break;
    case ProbeStatus::upToDate:
        out_ << "Firmware " << version << " is already installed; nothing to do (--force installs it again).\n";
        break;
    case ProbeStatus::unsupported:
        out_ << "Probe " << printable(result.device.serialNumber()) << " (product id " << result.device.productId
             << ") is not supported; left alone.\n";
        break;
    case ProbeStatus::refused:
    case ProbeStatus::failed:
        // Flushed before the error is written, so that the two streams appear in the right order
        // on a shared terminal.
        out_ << std::flush;
        err_ << "quorvane-probes: "
             << (style_ == Style::batch ? printable(result.device.serialNumber()) + ": " : std::string())
             << printable(result.message) << "\n"
             << std::flush;
        break;
    case ProbeStatus::stopped:
        out_ << "Not installing into " << printable(result.device.serialNumber()) << ": stopped by request.\n";
        break;
    }
    out_ << std::flush;
}

std::string TextInstallOutput::counts(const std::vector<ProbeResult>& results)
{
    struct Count {
        ProbeStatus status;
        const char* words;
    };
    // Fixes the order of the counts whatever the order of the results: installed, failed,
    // installed gives \"2 installed, 1 failed\". A status missing from this table would not be
    // counted.
    static const Count order[] = {
        {ProbeStatus::installed, "installed"}, {ProbeStatus::upToDate, "up to date"},
        {ProbeStatus::unsupported, "not supported"}, {ProbeStatus::refused, "refused"},
        {ProbeStatus::failed, "failed"}, {ProbeStatus::stopped, "stopped"},
    };
    std::string text;
    for (const Count& c : order) {
        std::size_t n = 0;
        for (const ProbeResult& r : results)
            n += r.status == c.status ? 1 : 0;
        if (n > 0)
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + c.words;
    }
    return text.empty() ? "no probes" : text;
}

void TextInstallOutput::summary(const std::vector<ProbeResult>& results)
{
    // A bar or transient line may still be open, and the summary must not start behind it.
    clearLine();
    out_ << "\nSummary: " << counts(results) << "\n";
    // watch has printed every result as it came; a long session's summary keeps to
    // what needs a second look.
    for (const ProbeResult& r : results)
        if (style_ == Style::batch || !statusIsSuccess(r.status))
            out_ << "  " << resultLine(r) << "\n";
    out_ << std::flush;
}
