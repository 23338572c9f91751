// What a simulated probe is: identity, installed firmware, timing and faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/Faults.h"

namespace sim {

// The firmware found in the probe's flash at its load address when it is plugged in.
enum class Firmware {
    none,    // erased flash: the probe sits in its boot loader
    builtIn, // the updater's own image for the variant
    older,   // the built-in image with an older version (its own, correct CRC)
    corrupt, // the built-in image with a damaged payload: the CRC fails, the loader stays
};

// How long things take. Integer units keep the arithmetic exact; 0 means "instant"
// for the rates. Defaults are those of a full-speed probe.
struct Timing {
    std::int64_t usbBytesPerSecond = 1'000'000;    // both directions
    std::int64_t commandLatencyUs = 1'000;         // every command, before its own work
    std::int64_t eraseSectorUs = 25'000;           // per sector
    // The erase unit. Sectors are numbered from 0 where the probe's flash begins, at its
    // variant's load address: sector n holds [load + n * sectorSize, load + (n + 1) *
    // sectorSize). A flash that is not a whole number of sectors ends in a shorter one.
    std::uint32_t sectorSize = 4096;
    std::int64_t programBytesPerSecond = 80'000;
    std::int64_t verifyBytesPerSecond = 8'000'000; // CRC over flash
    int restartBusyReplies = 3;                    // FTDI variants: busy replies before the loader runs
    std::int64_t leaveDelayMs = 5;                 // others: the time from the busy reply to leaving the bus
    std::int64_t reenumerateMs = 800;              // ... and the time until they are back
    int ftdiLatencyMs = 16;                        // the chip's latency timer at power-up
    std::int64_t controlLatencyUs = 0;             // driver controls answer after this (from a clock event)
    std::int64_t cancelLatencyUs = 100;            // a cancelled request is given back after this
};

struct ProbeSpec {
    std::uint16_t productId = 16;         // the variant code
    std::string serial = "0412ABCD";
    Firmware firmware = Firmware::none;
    std::optional<std::uint16_t> vendorId{};  // default: the build's vendor id
    std::optional<std::string> instanceId{};  // default: USB\VID_xxxx&PID_xxxx\serial
    // Registry properties; absent ones cannot be read.
    std::optional<std::string> manufacturer = std::string("Quorvane");
    std::optional<std::string> description = std::string("Quorvane JTAG/SWD Probe");
    std::optional<std::string> driverKey = std::string("{36fc9e60-c465-11cf-8056-444553540000}\\0042");
    bool makerInterfaces = false;  // also listed under the maker's two interface classes
    // Its flash from the variant's load address on; default the variant's (sim::defaultFlashSize).
    std::optional<std::uint32_t> flashSize{};
    Timing timing{};
    Faults faults{};
};

} // namespace sim
