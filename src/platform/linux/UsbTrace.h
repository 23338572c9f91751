// The transfer trace: every transfer and control request the libusb provider makes,
// and every probe the listings saw arrive and leave, one JSON object per line
// (trace/UsbTraceFormat.h), in the file that QUORVANE_USB_TRACE names, so a user with a
// misbehaving probe can send what it said, and a maintainer can replay it. Writing it
// never changes what the program does: a file that cannot be written just gets no more
// lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/ReplacementFile.h"
#include "trace/UsbTraceFormat.h"

namespace usbhost {

using TraceEntry = usbtrace::Transfer;

class UsbTrace {
public:
    // Set to 1 in the environment of a worker process: its trace goes to
    // QUORVANE_USB_TRACE's name followed by "." and its process id.
    static constexpr const char* workerVariable = "QUORVANE_USB_TRACE_WORKER";

    // The trace the environment asks for, or null (unset, or a file that cannot be
    // created: then one line on stderr says so). The file is new and the user's alone
    // (0600: it holds what the probes said): created beside the name given, never
    // through a link, and renamed over it at once, so an old trace or a link planted at
    // the name is replaced, not followed, and what is written survives a crash. Its
    // first line names the format and the program.
    static std::unique_ptr<UsbTrace> fromEnvironment();
    explicit UsbTrace(std::unique_ptr<files::ReplacementFile> file);
    ~UsbTrace();
    UsbTrace(const UsbTrace&) = delete;
    UsbTrace& operator=(const UsbTrace&) = delete;

    // Milliseconds since the trace began.
    double nowMs() const;
    void write(const usbtrace::Record& record);

private:
    std::unique_ptr<files::ReplacementFile> file_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace usbhost
