// The terminal progress line and the text output's two forms: a bar for a terminal,
// plain phase lines for a pipe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ProgressBar.h"
#include "TextInstallOutput.h"
#include "firmware/FirmwareCatalogue.h"

namespace {

// Checks the progress line at two levels. Pure formatting comes first: a ProgressLine with fixed
// byte counts and elapsed seconds goes through formatProgressLine, so each percentage, rate and
// time can be worked out by hand. Then a whole installation is played through TextInstallOutput
// into a string stream, with the width and the clock supplied by lambdas, so no real terminal or
// waiting is involved.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(ProgressBar, FillsTheTerminalWidthAndDropsWhatDoesNotFit)
{
    // Half of 349968 bytes in 2.5 s: 174984 / 1024 gives 170.9 KiB, 174984 / 2.5 / 1024 gives 68.4
    // KiB/s, and the other half needs another 2.5 s, shown rounded as 0:03.
    const ProgressLine halfway{"Downloading firmware, do not remove Quorvane", 174984, 349968, 2.5, false};
    struct Case {
        int columns;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // As the width shrinks, the rate goes first, then the amounts; next the label is cut short,
    // then the time left goes, and at 12 columns the bar's bracket too. The percentage outlasts
    // them all, and at 3 columns only the length is checked.
    const Case cases[] = {
        {200, {"Downloading firmware, do not remove Quorvane [", " 50%", "170.9 / 341.8 KiB", "68.4 KiB/s", "0:03 left"}, {}},
        {110, {"Downloading firmware, do not remove Quorvane [", " 50%", "170.9 / 341.8 KiB", "68.4 KiB/s", "0:03 left"}, {}},
        {100, {"Downloading firmware, do not remove Quorvane [", " 50%", "170.9 / 341.8 KiB", "0:03 left"}, {"KiB/s"}},
        {80, {"Downloading firmware, do not remove Quorvane [", " 50%", "0:03 left"}, {"KiB"}},
        {50, {"Downloading fi... [", " 50%", "0:03 left"}, {"KiB"}},
        {30, {"Downloading ", " 50%"}, {"left"}},
        {12, {" 50%"}, {"["}},
        {3, {}, {}},
    };
    for (const Case& c : cases) {
        const std::string line = formatProgressLine(halfway, c.columns);
        SCOPED_TRACE(line);
        // One column short of the width, so the terminal never wraps it.
        EXPECT_EQ(line.size(), static_cast<std::size_t>(c.columns - 1));
        for (const char* part : c.present)
            EXPECT_TRUE(contains(line, part)) << part;
        for (const char* part : c.absent)
            EXPECT_FALSE(contains(line, part)) << part;
    }
}

TEST(ProgressBar, ShowsRateAndTimeLeftOnlyOnceThereIsSomethingToMeasure)
{
    struct Case {
        ProgressLine line;
        const char* tail;
    };
    // The unit follows the total, so 0 of 15668 bytes reads 0.0 / 15.3 KiB. Percentages round down
    // (3 of 7 MiB is 42%), while times round to the nearest second: 4 MiB at 30.7 KiB/s is 133.3
    // s, or 2:13. At 0.1 s the rate is still blank although bytes have moved. The trailing spaces
    // count, as they keep the last field 12 characters wide.
    const Case cases[] = {
        {{"Erasing", 0, 15668, 0.0, false}, "   0%   0.0 / 15.3 KiB                --:-- left  "},
        {{"Erasing", 8192, 15668, 0.1, false}, "  52%   8.0 / 15.3 KiB                --:-- left  "},
        {{"Erasing", 8192, 15668, 1.0, false}, "  52%   8.0 / 15.3 KiB     8.0 KiB/s  0:01 left   "},
        {{"Erasing", 15668, 15668, 2.0, true}, " 100%  15.3 / 15.3 KiB     7.7 KiB/s  done        "},
        {{"Writing", 600, 1000, 1.0, false}, "  60%   600 / 1000 B       600 B/s  0:01 left   "},
        {{"Writing", 3 << 20, 7 << 20, 100.0, false}, "  42%  3.0 / 7.0 MiB    30.7 KiB/s  2:13 left   "},
        {{"Writing", 1 << 20, 1000 << 20, 10.0, false}, "   0%     1.0 / 1000.0 MiB   102.4 KiB/s  2:46:30 left"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(contains(formatProgressLine(c.line, 80), c.tail)) << formatProgressLine(c.line, 80);
}

TEST(TextInstallOutput, DrawsABarOnATerminalAndPlainLinesElsewhere)
{
    UsbDeviceInfo device;
    device.productId = 5;
    device.serial = "00000005";
    const FirmwareImageEntry& row = *findFirmwareImage(device);
    const ImageSource image{"", {true, 1, 1, "Built: June 18 2008, 14:37:09"}, ""};
    double now = 0;
    const auto play = [&](int columns) {
        // Both runs share this clock. Without the reset the second would start its erase at 2 and
        // then step back to 1.
        now = 0;
        std::ostringstream out, err;
        TextInstallOutput output(out, err, TextInstallOutput::Style::single, [=] { return columns; },
                                 [&] { return now; });
        output.starting(device, row, image);
        // A total of 0 means nothing to measure, so this phase gets a plain line even on a
        // terminal.
        output.phase(InstallPhase::connect, "Connecting to the loader", 0);
        output.phase(InstallPhase::erase, "Erasing memory", 15668);
        now = 1;
        output.advanced(8192);
        now = 2;
        output.advanced(15668);
        ProbeResult result;
        result.device = device;
        result.row = &row;
        result.status = ProbeStatus::installed;
        result.image = image;
        output.result(result);
        return out.str();
    };

    // Zero columns stands for output that is no terminal: no carriage returns, and the byte count
    // is written into the phase line.
    EXPECT_EQ(play(0), "Installing firmware 1.1 - Built: June 18 2008, 14:37:09 on Quorvane Slate 00000005\n"
                       "Connecting to the loader... done\n"
                       "Erasing memory (15668 bytes)... done\n"
                       "Installed firmware 1.1 - Built: June 18 2008, 14:37:09.\n");

    const std::string terminal = play(100);
    EXPECT_TRUE(contains(terminal, "Connecting to the loader... done\n")) << terminal;
    // Redrawn in place: each state after a carriage return, the finished one kept.
    for (const char* state : {"\rErasing memory [", "  0%", " 52%", "8.0 KiB/s", "\n"})
        EXPECT_TRUE(contains(terminal, state)) << state << "\n" << terminal;
    // What follows the last carriage return is the final redraw, then the lines after it. Cut at
    // the newline, it must be 99 characters, one short of the 100 columns.
    const std::string last = terminal.substr(terminal.rfind('\r') + 1);
    EXPECT_EQ(last.substr(0, last.find('\n')).size(), 99u) << last;
    EXPECT_TRUE(contains(last, "100%  15.3 / 15.3 KiB     7.7 KiB/s  done")) << last;
    EXPECT_FALSE(contains(terminal, "(15668 bytes)")) << terminal;
}
