// Laying out the terminal progress line within the terminal's width.
#include "ProgressBar.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t minBarWidth = 10;
constexpr std::size_t maxBarWidth = 40;
// Below this the rate and time left are noise from the first chunk's latency.
constexpr double minSecondsForRate = 0.25;

// Widest forms: "1023.9 KiB/s" and "h:mm:ss left".
constexpr std::size_t rateWidth = 12;
constexpr std::size_t leftWidth = 12;

std::string padLeft(const std::string& text, std::size_t width)
{
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string padRight(const std::string& text, std::size_t width)
{
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

std::string duration(double seconds)
{
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string bar(std::uint64_t done, std::uint64_t total, std::size_t width)
{
    const std::size_t filled =
        total == 0 ? width : static_cast<std::size_t>(std::min(done, total) * width / total);
    std::string text(width, ' ');
    std::fill_n(text.begin(), filled, '=');
    if (filled < width && filled > 0)
        text[filled - 1] = '>';
    return "[" + text + "]";
}

// Cut from the end, marking the cut.
std::string fitText(const std::string& text, std::size_t width)
{
    if (text.size() <= width)
        return text + std::string(width - text.size(), ' ');
    if (width <= 3)
        return text.substr(0, width);
    return text.substr(0, width - 3) + "...";
}

struct Unit {
    std::uint64_t size;
    const char* name;
};

Unit unitFor(std::uint64_t bytes)
{
    if (bytes < 1024)
        return {1, "B"};
    return bytes < 1024 * 1024 ? Unit{1024, "KiB"} : Unit{1024 * 1024, "MiB"};
}

// The number of `bytes` in `unit`, without its name.
std::string inUnit(std::uint64_t bytes, Unit unit)
{
    if (unit.size == 1)
        return std::to_string(bytes);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / static_cast<double>(unit.size));
    return text;
}

} // namespace

std::string formatByteCount(std::uint64_t bytes)
{
    const Unit unit = unitFor(bytes);
    return inUnit(bytes, unit) + " " + unit.name;
}

std::string formatStatusLine(const std::string& text, int columns)
{
    return fitText(text, columns > 1 ? static_cast<std::size_t>(columns - 1) : 0);
}

std::string formatProgressLine(const ProgressLine& line, int columns)
{
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    const std::uint64_t done = std::min(line.done, line.total);
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%",
                  line.total == 0 ? 100 : static_cast<int>(done * 100 / line.total));
    const std::string percent = percentText;
    // Every field keeps its width through a phase, so the bar does not jump about.
    const Unit unit = unitFor(line.total);
    const std::string total = inUnit(line.total, unit);
    const std::string bytes = padLeft(inUnit(done, unit), total.size()) + " / " + total + " " + unit.name;
    std::string rate, left = "--:-- left";
    if (line.seconds >= minSecondsForRate && done > 0) {
        const double perSecond = static_cast<double>(done) / line.seconds;
        rate = formatByteCount(static_cast<std::uint64_t>(perSecond)) + "/s";
        left = duration(static_cast<double>(line.total - done) / perSecond) + " left";
    }
    if (line.finished)
        left = "done";
    rate = padLeft(rate, rateWidth);
    left = padRight(left, leftWidth);

    // Richest first; each later tail drops what matters least.
    const std::string sep = "  ";
    const std::vector<std::string> tails =
        line.bytes ? std::vector<std::string>{percent + sep + bytes + sep + rate + sep + left,
                                              percent + sep + bytes + sep + left, percent + sep + left, percent}
                   : std::vector<std::string>{percent + sep + rate + sep + left, percent + sep + left, percent};
    // The phase text is the system's own ("do not remove ...") and is cut only when no
    // tail fits beside all of it.
    for (const std::size_t minText : {line.text.size(), std::min<std::size_t>(line.text.size(), 12)}) {
        for (const std::string& tail : tails) {
            // text, a space, the bar, a space, the tail
            const std::size_t fixed = 1 + 2 + 1 + tail.size();
            if (minText + fixed + minBarWidth > width)
                continue;
            const std::size_t textWidth = std::min(line.text.size(), width - fixed - minBarWidth);
            const std::size_t barWidth = std::min(maxBarWidth, width - fixed - textWidth);
            const std::string result =
                fitText(line.text, textWidth) + " " + bar(done, line.total, barWidth) + " " + tail;
            return result + std::string(width - result.size(), ' ');
        }
    }
    // Too narrow for a bar: as much text as fits before the percent.
    if (width > percent.size() + 1)
        return fitText(line.text, width - percent.size() - 1) + " " + percent;
    return percent.substr(0, width);
}
