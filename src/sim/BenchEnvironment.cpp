// The bench named by QUORVANE_SIM, for the life of the program's device backend.
#include "sim/BenchEnvironment.h"

#include <cstdio>

#include "sim/SimulatedLibraries.h"

namespace sim {

BenchEnvironment::BenchEnvironment(std::filesystem::path benchFile, std::string programName)
    : program_(std::move(programName)), file_(bus_, std::move(benchFile))
{
    // Windows always has winusb.dll and hid.dll; the bench offers them (and
    // libusb0.dll) whether or not it lists probes, before its file can withhold any.
    provideSimulatedLibraries();
    file_.setReporter([this](const std::string& problem) {
        std::fprintf(stderr, "%s: bench %s\n", program_.c_str(), problem.c_str());
    });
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
            std::fprintf(stderr, "%s: bench file %s\n", program_.c_str(), reported_.c_str());
    }
}

} // namespace sim
