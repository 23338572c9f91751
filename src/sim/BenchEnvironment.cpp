// The bench named by QUORVANE_SIM, for the life of the program's device backend.
#include "sim/BenchEnvironment.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "sim/SimulatedLibraries.h"

namespace sim {

namespace {

// Sixteen hex digits of FNV-1a: a scope name of fixed length whatever the path.
std::string lockScopeHash(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[20];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

} // namespace

BenchEnvironment::BenchEnvironment(std::filesystem::path benchFile, std::string programName, Reporter report)
    : program_(std::move(programName)), report_(std::move(report)), file_(bus_, std::move(benchFile))
{
    if (!report_)
        report_ = [this](const std::string& line) { std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str()); };
    // Windows always has winusb.dll and hid.dll; the bench offers them (and
    // libusb0.dll) whether or not it lists probes, before its file can withhold any.
    provideSimulatedLibraries();
    file_.setReporter([this](const std::string& line) { report_(line); });
    // Programs started on the same bench file meet at its probes' locks, as programs on
    // one computer meet at its real probes'.
    std::error_code failure;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(file_.path(), failure);
    bus_.setLockScope("bench-" + lockScopeHash(failure ? file_.path().string() : canonical.string()));
    refresh();
    bus_.setBeforeEnumerate([this] { refresh(); });
}

BenchEnvironment::~BenchEnvironment()
{
    bus_.setBeforeEnumerate({});
}

void BenchEnvironment::refresh()
{
    file_.refresh();
    if (file_.lastError() != reported_) {
        reported_ = file_.lastError();
        if (!reported_.empty())
            report_("bench file " + reported_);
    }
}

} // namespace sim
