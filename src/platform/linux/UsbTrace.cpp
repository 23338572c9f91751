// JSON lines of the libusb provider's transfers.
#include "platform/linux/UsbTrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/HexText.h"

namespace usbhost {

namespace {

std::string hexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

std::string milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Texts in the trace are ours (status names, libusb's error names, "3-5"), but quote
// them properly all the same.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

unsigned word(const std::array<std::uint8_t, 8>& setup, std::size_t at)
{
    return static_cast<unsigned>(setup[at] | setup[at + 1] << 8);
}

} // namespace

std::string traceLine(const TraceEntry& entry)
{
    std::string line = "{\"time_ms\":" + milliseconds(entry.timeMs) + ",\"device\":" + quoted(entry.device) +
                       ",\"transfer\":\"" + (entry.control ? "control" : "bulk") + "\",\"direction\":\"" +
                       (entry.in ? "in" : "out") + "\"";
    if (entry.control) {
        line += ",\"request\":{\"bmRequestType\":\"" + hexByte(entry.setup[0]) +
                "\",\"bRequest\":" + std::to_string(entry.setup[1]) + ",\"wValue\":" +
                std::to_string(word(entry.setup, 2)) + ",\"wIndex\":" + std::to_string(word(entry.setup, 4)) +
                ",\"wLength\":" + std::to_string(word(entry.setup, 6)) + "}";
    } else {
        line += ",\"endpoint\":\"" + hexByte(entry.endpoint) + "\"";
    }
    line += ",\"length\":" + std::to_string(entry.length) + ",\"result\":" + quoted(entry.result) +
            ",\"actual\":" + std::to_string(entry.actual) + ",\"duration_ms\":" + milliseconds(entry.durationMs) +
            ",\"bytes\":\"" + hextext::encode(entry.bytes) + "\"}";
    return line;
}

std::unique_ptr<UsbTrace> UsbTrace::fromEnvironment()
{
    const char* path = std::getenv("QUORVANE_USB_TRACE");
    if (path == nullptr || *path == '\0')
        return nullptr;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "USB trace: cannot write %s: %s\n", path, std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<UsbTrace>(file);
}

UsbTrace::UsbTrace(std::FILE* file) : file_(file) {}

UsbTrace::~UsbTrace()
{
    std::fclose(file_);
}

double UsbTrace::nowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void UsbTrace::write(const TraceEntry& entry)
{
    // Every line reaches the file at once, so a crash keeps what came before it.
    const std::string line = traceLine(entry) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

} // namespace usbhost
