// The transfer trace: every transfer and control request the libusb provider makes,
// one JSON object per line, in the file that QUORVANE_USB_TRACE names, so a user with
// a misbehaving probe can send what it said. Writing it never changes what the
// program does: a file that cannot be written just gets no more lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ReplacementFile.h"

namespace usbhost {

struct TraceEntry {
    double timeMs = 0;      // when libusb reported it finished, since the trace began
    double durationMs = 0;  // since it was submitted
    std::string device;     // "3-5": bus and device number
    bool control = false;   // else bulk
    bool in = false;        // probe to host
    std::uint8_t endpoint = 0;            // bulk
    std::array<std::uint8_t, 8> setup{};  // control: the setup packet as sent
    int length = 0;         // bytes asked for (IN) or offered (OUT)
    std::string result;     // "completed", "stall", "cancelled" ... or why it was not submitted
    int actual = 0;         // bytes moved
    std::vector<std::uint8_t> bytes; // the bytes moved: sent (OUT) or received (IN)
};

// One JSON object, without the line's end.
std::string traceLine(const TraceEntry& entry);

class UsbTrace {
public:
    // Set to 1 in the environment of a worker process: its trace goes to
    // QUORVANE_USB_TRACE's name followed by "." and its process id.
    static constexpr const char* workerVariable = "QUORVANE_USB_TRACE_WORKER";

    // The trace the environment asks for, or null (unset, or a file that cannot be
    // created: then one line on stderr says so). The file is new and the user's alone
    // (0600: it holds what the probes said): created beside the name given, never
    // through a link, and renamed over it at once, so an old trace or a link planted at
    // the name is replaced, not followed, and what is written survives a crash.
    static std::unique_ptr<UsbTrace> fromEnvironment();
    explicit UsbTrace(std::unique_ptr<files::ReplacementFile> file);
    ~UsbTrace();
    UsbTrace(const UsbTrace&) = delete;
    UsbTrace& operator=(const UsbTrace&) = delete;

    // Milliseconds since the trace began.
    double nowMs() const;
    void write(const TraceEntry& entry);

private:
    std::unique_ptr<files::ReplacementFile> file_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace usbhost
