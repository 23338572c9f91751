// JSON lines of the libusb provider's transfers.
#include "platform/linux/UsbTrace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    const char* named = std::getenv("QUORVANE_USB_TRACE");
    if (named == nullptr || *named == '\0')
        return nullptr;
    // The workers of a parallel run each write a file of their own beside the one named
    // (NAME.<process id>), which stays their coordinator's: none replaces another's.
    std::string path = named;
    if (const char* worker = std::getenv(workerVariable); worker && std::string(worker) == "1")
        path += "." + std::to_string(::getpid());
    auto file = std::make_unique<files::ReplacementFile>(path, files::FileAccess::ownerOnly);
    // Committed while still empty: from here on each line is appended to the file
    // under its own name.
    if (!file->commit()) {
        std::fprintf(stderr, "USB trace: %s\n", file->error().c_str());
        return nullptr;
    }
    return std::make_unique<UsbTrace>(std::move(file));
}

UsbTrace::UsbTrace(std::unique_ptr<files::ReplacementFile> file) : file_(std::move(file)) {}

UsbTrace::~UsbTrace() = default;

double UsbTrace::nowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void UsbTrace::write(const TraceEntry& entry)
{
    // Every line reaches the file at once, so a crash keeps what came before it. A
    // failed write (a full disk) stops the trace, never the program.
    const std::string line = traceLine(entry) + "\n";
    file_->write(line.data(), line.size());
}

} // namespace usbhost
