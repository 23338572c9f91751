// The text output of several probes installed at the same time, rendered into a fake
// terminal of fixed width: the block of running probes redrawn in place, results
// scrolling above it, failures on standard error with the block out of their way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ParallelOutput.h"
#include "firmware/FirmwareCatalogue.h"

namespace {

// A terminal of fixed width that follows what the board writes: text, carriage return,
// line feed (as the tty's output processing turns it into a new line), cursor up,
// erase to the end of the line and of the screen. Unknown sequences fail the test.
class FakeTerminal {
public:
    explicit FakeTerminal(int width) : width_(width) {}

    void feed(const std::string& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                column_ = 0;
                ++row_;
            } else if (c == '\x1b') {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[');
                std::size_t end = i + 2;
                int count = 0;
                bool given = false;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                    count = count * 10 + (bytes[end++] - '0');
                    given = true;
                }
                ASSERT_LT(end, bytes.size());
                switch (bytes[end]) {
                case 'A':
                    row_ = std::max(0, row_ - (given ? count : 1));
                    break;
                case 'K':
                    line().resize(static_cast<std::size_t>(std::min<int>(column_, static_cast<int>(line().size()))));
                    break;
                case 'J':
                    line().resize(static_cast<std::size_t>(std::min<int>(column_, static_cast<int>(line().size()))));
                    screen_.resize(static_cast<std::size_t>(row_ + 1));
                    break;
                default:
                    FAIL() << "unexpected escape sequence ending in " << bytes[end];
                }
                i = end;
            } else {
                // Writing past the last column wraps, as terminals with auto-wrap do.
                if (column_ >= width_) {
                    wrapped_ = true;
                    column_ = 0;
                    ++row_;
                }
                std::string& text = line();
                if (text.size() < static_cast<std::size_t>(column_ + 1))
                    text.resize(static_cast<std::size_t>(column_ + 1), ' ');
                text[static_cast<std::size_t>(column_++)] = c;
            }
        }
    }

    // The screen's lines without trailing blanks, up to the last line written.
    std::vector<std::string> screen() const
    {
        std::vector<std::string> lines = screen_;
        for (std::string& text : lines)
            text.erase(text.find_last_not_of(' ') + 1);
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }

    // Whether a line was too long for the width (the board's never are).
    bool wrapped() const { return wrapped_; }

private:
    std::string& line()
    {
        if (screen_.size() <= static_cast<std::size_t>(row_))
            screen_.resize(static_cast<std::size_t>(row_ + 1));
        return screen_[static_cast<std::size_t>(row_)];
    }

    int width_;
    int row_ = 0;
    int column_ = 0;
    std::vector<std::string> screen_;
    bool wrapped_ = false;
};

UsbDeviceInfo probe(std::uint16_t productId, const std::string& serial)
{
    UsbDeviceInfo device;
    device.productId = productId;
    device.serial = serial;
    return device;
}

// Standard output and standard error on one terminal, as a user at a console has them:
// one stream, so that what reaches the terminal keeps the order it was written in.
struct Console {
    std::ostringstream tty;
    std::size_t seen = 0;
    FakeTerminal terminal{80};

    std::vector<std::string> screen()
    {
        terminal.feed(tty.str().substr(seen));
        seen = tty.str().size();
        return terminal.screen();
    }
};

ProbeResult resultOf(const UsbDeviceInfo& device, ProbeStatus status, const std::string& message = {})
{
    ProbeResult result;
    result.device = device;
    result.row = findFirmwareImage(device);
    result.status = status;
    result.message = message;
    result.image = ImageSource{"", FirmwareVersion{true, 2, 14, "Build: 20100917-0986"}, ""};
    return result;
}

} // namespace

TEST(ProbeBoard, KeepsALinePerRunningProbeUnderTheResultsOnAFixedWidthTerminal)
{
    Console console;
    double now = 0;
    ProbeBoard board(console.tty, console.tty, ProbeBoard::Style::batch, [] { return 80; }, [&now] { return now; });
    const UsbDeviceInfo granite = probe(16, "0412ABCD"), slate = probe(5, "00000005"), basalt = probe(3, "FT3A0001");
    const ImageSource image;

    auto first = board.probe(granite);
    auto second = board.probe(slate);
    EXPECT_EQ(console.screen(), (std::vector<std::string>{
                                    "0412ABCD Granite starting",
                                    "00000005 Slate   starting",
                                }));

    first->starting(granite, *findFirmwareImage(granite), image);
    first->phase(InstallPhase::erase, "Erasing memory, do not remove Quorvane", 100000);
    now = 2;
    first->advanced(40960);
    second->starting(slate, *findFirmwareImage(slate), image);
    second->phase(InstallPhase::connect, "Connecting to the loader", 0);
    // Serial, variant and phase line up; the bar, percent, rate and time left follow.
    EXPECT_EQ(console.screen(), (std::vector<std::string>{
                                    "0412ABCD Granite erasing    [=====>          ]  40%    20.0 KiB/s  0:03 left",
                                    "00000005 Slate   connecting",
                                }));

    // A result scrolls up above the block; a probe started later takes a line below.
    first->result(resultOf(granite, ProbeStatus::installed));
    first.reset();
    auto third = board.probe(basalt);
    now = 3;
    second->phase(InstallPhase::download, "Downloading firmware, do not remove Quorvane", 15668);
    now = 4;
    second->advanced(15668);
    EXPECT_EQ(console.screen(), (std::vector<std::string>{
                                    "0412ABCD: Installed firmware 2.14 - Build: 20100917-0986.",
                                    "00000005 Slate  writing    [=================] 100%    15.3 KiB/s  0:00 left",
                                    "FT3A0001 Basalt starting",
                                }));

    // A failure goes to standard error, in the order of the results, the block below it.
    second->result(resultOf(slate, ProbeStatus::failed, "Verify failed : crc check mismatch"));
    second.reset();
    EXPECT_EQ(console.screen(), (std::vector<std::string>{
                                    "0412ABCD: Installed firmware 2.14 - Build: 20100917-0986.",
                                    "quorvane-probes: 00000005: Verify failed : crc check mismatch",
                                    "FT3A0001 Basalt starting",
                                }));

    third->result(resultOf(basalt, ProbeStatus::stopped));
    third.reset();
    board.summary({resultOf(granite, ProbeStatus::installed),
                   resultOf(slate, ProbeStatus::failed, "Verify failed : crc check mismatch"),
                   resultOf(basalt, ProbeStatus::stopped)});
    EXPECT_EQ(console.screen(), (std::vector<std::string>{
                                    "0412ABCD: Installed firmware 2.14 - Build: 20100917-0986.",
                                    "quorvane-probes: 00000005: Verify failed : crc check mismatch",
                                    "FT3A0001: Not installed: stopped by request.",
                                    "",
                                    "Summary: 1 installed, 1 failed, 1 stopped",
                                    "  0412ABCD Quorvane Granite: installed 2.14 - Build: 20100917-0986",
                                    "  00000005 Quorvane Slate: failed: Verify failed : crc check mismatch",
                                    "  FT3A0001 Quorvane Basalt: not installed: stopped by request",
                                }));
    // The block's lines stay one column short of the width: none wraps.
    EXPECT_FALSE(console.terminal.wrapped());
}

// Into files (no terminal), as from a script or the station's log: a batch run's
// successes go to standard output with their serial; a refusal or a failure goes to
// standard error as one line naming the probe, and leaves no empty line behind; the
// station's result lines all go to standard output, refusals and failures included.
TEST(ProbeBoard, IntoFilesEachResultIsOneLineOnTheStreamItBelongsTo)
{
    const UsbDeviceInfo granite = probe(16, "0412ABCD");
    struct Case {
        ProbeBoard::Style style;
        ProbeStatus status;
        const char* message;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {ProbeBoard::Style::batch, ProbeStatus::installed, "",
         "0412ABCD: Installed firmware 2.14 - Build: 20100917-0986.\n", ""},
        {ProbeBoard::Style::batch, ProbeStatus::refused, "installed by another program",
         "", "quorvane-probes: 0412ABCD: installed by another program\n"},
        {ProbeBoard::Style::batch, ProbeStatus::failed, "Verify failed : crc check mismatch",
         "", "quorvane-probes: 0412ABCD: Verify failed : crc check mismatch\n"},
        {ProbeBoard::Style::station, ProbeStatus::refused, "installed by another program",
         "0412ABCD Quorvane Granite: refused: installed by another program\n", ""},
        {ProbeBoard::Style::station, ProbeStatus::failed, "Verify failed : crc check mismatch",
         "0412ABCD Quorvane Granite: failed: Verify failed : crc check mismatch\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.style == ProbeBoard::Style::batch ? "batch, " : "station, ")
                                        << static_cast<int>(c.status));
        std::ostringstream out, err;
        ProbeBoard board(out, err, c.style, [] { return 0; }, [] { return 0.0; });
        board.probe(granite)->result(resultOf(granite, c.status, c.message));
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}
