// The faults a simulated probe shows on request, declared once: the struct, and beside
// it the table that the bench file's parser, the fuzzer's state comparison and the tests
// read. A new fault is a member here, its row in faultKeys, its behaviour in the probe
// or its loader, and its row in the faults table of docs/simulated-bench.md.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace sim {

// A fault's setting. Unset means "no such fault", alike for every fault: whatever a
// fault holds when it is set is a real value (the first command, byte 0 and sector 0
// are all real), so no number has to stand for "none".
using FaultValue = std::optional<std::int64_t>;

// Command codes are those of the loader protocol (1 connect, 2 disconnect, 3 write,
// 5 erase, 7 verify, 8 get-info). faultKeys says what each member means.
struct Faults {
    bool silent = false;
    bool busyForever = false;
    FaultValue shortReplyBytes;
    FaultValue shortReplyCommand;
    FaultValue wrongTagCommand;
    FaultValue statusZeroCommand;
    FaultValue crcMismatchOnVerify;
    FaultValue unplugAtCommand;
    FaultValue unplugAtByte;
    FaultValue resetPipeFailures;
    FaultValue vendorRequestFailures;
    FaultValue vendorRequestFailRequest;
    FaultValue vendorRequestFailValue;
};

// One fault as the bench file names it. A fault is either on or off (flag: true, or
// false for none) or holds a number (value: from low to high, and -1 for "every time"
// where everyTime is set). Absent or null is none for every fault.
struct FaultKey {
    const char* key;               // the bench file's key in "faults", and the member's name
    bool Faults::*flag;            // exactly one of flag and value is set
    FaultValue Faults::*value;
    std::int64_t low, high;
    bool everyTime;
    // What bench files of earlier versions wrote for "none" (0 or -1, outside the range):
    // still read as none, so an old file means what it meant.
    std::optional<std::int64_t> formerNone;
    const char* meaning;           // one line, as the faults table of docs/simulated-bench.md says it
};

namespace faultlimits {
inline constexpr std::int64_t count = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t bytes = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t replyBytes = 76; // the longest reply, get-info's 77 bytes, less one
} // namespace faultlimits

inline constexpr FaultKey faultKeys[] = {
    {"silent", &Faults::silent, nullptr, 0, 0, false, std::nullopt,
     "the probe takes every command and never answers"},
    {"busyForever", &Faults::busyForever, nullptr, 0, 0, false, std::nullopt,
     "connect always answers busy, and the probe never restarts into its loader"},
    {"shortReplyBytes", nullptr, &Faults::shortReplyBytes, 0, faultlimits::replyBytes, false, -1,
     "the next reply (to shortReplyCommand if set) is cut to this many bytes"},
    {"shortReplyCommand", nullptr, &Faults::shortReplyCommand, 1, 255, false, 0,
     "shortReplyBytes cuts the next reply to this command only"},
    {"wrongTagCommand", nullptr, &Faults::wrongTagCommand, 1, 255, false, 0,
     "replies to this command carry a wrong tag"},
    {"statusZeroCommand", nullptr, &Faults::statusZeroCommand, 1, 255, false, 0,
     "this command fails: status 0, nothing done"},
    {"crcMismatchOnVerify", nullptr, &Faults::crcMismatchOnVerify, 1, faultlimits::count, true, 0,
     "the Nth verify (from 1) reports a wrong CRC; -1 every one"},
    {"unplugAtCommand", nullptr, &Faults::unplugAtCommand, 1, faultlimits::count, false, 0,
     "the probe leaves the bus when its Nth command (from 1) arrives"},
    {"unplugAtByte", nullptr, &Faults::unplugAtByte, 0, faultlimits::bytes, false, -1,
     "the probe leaves the bus once the host has written this many bytes to it"},
    {"resetPipeFailures", nullptr, &Faults::resetPipeFailures, 1, faultlimits::count, true, 0,
     "the driver's reset-on-pipe control fails this many times; -1 always"},
    {"vendorRequestFailures", nullptr, &Faults::vendorRequestFailures, 1, faultlimits::count, true, 0,
     "vendor requests to the FTDI chip fail this many times; -1 always"},
    {"vendorRequestFailRequest", nullptr, &Faults::vendorRequestFailRequest, 0, 255, false, -1,
     "vendorRequestFailures strikes only requests with this code"},
    {"vendorRequestFailValue", nullptr, &Faults::vendorRequestFailValue, 0, 0xFFFF, false, -1,
     "vendorRequestFailures strikes only requests with this value"},
};

// Whether the fault of the row is set (a flag on, or a value present).
bool faultIsSet(const Faults& faults, const FaultKey& fault);

// The faults that are set, "key=value" in the table's order, separated by spaces
// ("silent=true crcMismatchOnVerify=2"); empty when none is.
std::string describeFaults(const Faults& faults);

} // namespace sim
