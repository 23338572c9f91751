// The transfer trace's file.
#include "platform/linux/UsbTrace.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildConstants.h"

namespace usbhost {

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
    auto trace = std::make_unique<UsbTrace>(std::move(file));
    trace->write(usbtrace::Header{usbtrace::formatVersion, program_invocation_short_name,
                                  buildconstants::programVersion});
    return trace;
}

UsbTrace::UsbTrace(std::unique_ptr<files::ReplacementFile> file) : file_(std::move(file)) {}

UsbTrace::~UsbTrace() = default;

double UsbTrace::nowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void UsbTrace::write(const usbtrace::Record& record)
{
    // Every line reaches the file at once, so a crash keeps what came before it. A
    // failed write (a full disk) stops the trace, never the program.
    const std::string line = usbtrace::encode(record) + "\n";
    file_->write(line.data(), line.size());
}

} // namespace usbhost
