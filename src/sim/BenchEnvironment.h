// The program's simulated probes off Windows: a bus fed by the bench file that
// QUORVANE_SIM names, for as long as the program's device backend holds it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "sim/BenchFile.h"
#include "sim/UsbBus.h"

namespace sim {

class BenchEnvironment {
public:
    // What the bench has to say, one line at a time: problems with the file or its saved
    // flash, once each, and what its replays say.
    using Reporter = std::function<void(const std::string& line)>;

    // Offers the simulated libraries and reads the bench at once, so the libraries it
    // withholds are missing before anything loads them; the bus reads it again before
    // every enumeration. Problems with the file or its saved flash leave the previous
    // probes and libraries. What the bench says goes to report, or without one to stderr
    // after programName.
    BenchEnvironment(std::filesystem::path benchFile, std::string programName, Reporter report = {});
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
    Reporter report_;
    std::string reported_;
    UsbBus bus_;
    BenchFile file_;
};

} // namespace sim
