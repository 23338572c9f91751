// The program's simulated probes off Windows: a bus fed by the bench file that
// QUORVANE_SIM names, for as long as the program's device backend holds it.
#pragma once

#include <filesystem>
#include <string>

#include "sim/BenchFile.h"
#include "sim/UsbBus.h"

namespace sim {

class BenchEnvironment {
public:
    // Offers the simulated libraries and reads the bench at once, so the libraries it
    // withholds are missing before anything loads them; the bus reads it again before
    // every enumeration. Problems with the file or its saved flash are reported on
    // stderr after programName, once each, and leave the previous probes and libraries.
    BenchEnvironment(std::filesystem::path benchFile, std::string programName);
    // The bench file ends first (it retries what it could not save and gives back the
    // libraries it withheld), then the probes leave the bus.
    ~BenchEnvironment();
    BenchEnvironment(const BenchEnvironment&) = delete;
    BenchEnvironment& operator=(const BenchEnvironment&) = delete;

    // What the emulation's calls are to be served from.
    UsbBus& bus() { return bus_; }

private:
    void refresh();

    std::string program_;
    std::string reported_;
    UsbBus bus_;
    BenchFile file_;
};

} // namespace sim
