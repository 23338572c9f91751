// Faults on request: each one from its knob, seen at the pipes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "sim/PipeClient.h"
#include "support/SimBench.h"

namespace {

using simtest::Bytes;
using simtest::PipeClient;
using simtest::rangeFrame;
using simtest::shortFrame;

constexpr std::uint8_t connect = 1, write = 3, verify = 7, getInfo = 8;

struct Faulty : ::testing::Test {
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "F"});
    PipeClient pipes{probe.devicePath()};
    std::uint32_t base = probe.variant().loadAddress;
};

TEST_F(Faulty, ReplyFaults)
{
    struct Case {
        const char* what;
        // The table's lambdas capture nothing, so they convert to plain function pointers, and
        // each row can set whichever knobs it needs.
        void (*arm)(sim::Faults&);
        std::uint8_t code;
        std::size_t replySize;
        Bytes expected; // the reply's first bytes as the host gets them
    };
    const Case cases[] = {
        {"silent", [](sim::Faults& f) { f.silent = true; }, connect, 2, {}},
        {"short reply", [](sim::Faults& f) { f.shortReplyBytes = 1; }, connect, 2, {0xFE}},
        {"short get-info", [](sim::Faults& f) { f.shortReplyBytes = 40; f.shortReplyCommand = getInfo; }, getInfo, 77,
         {0xF7, 0x01, 0x00, 0x04}},
        {"wrong tag", [](sim::Faults& f) { f.wrongTagCommand = connect; }, connect, 2, {0xEE, 0x01}},
        {"status 0", [](sim::Faults& f) { f.statusZeroCommand = connect; }, connect, 2, {0xFE, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults are cleared before each row is armed, so a knob left set by one row cannot alter
        // the next row's reply.
        probe.faults() = {};
        c.arm(probe.faults());
        const Bytes reply = pipes.command(shortFrame(c.code), c.replySize, 500);
        ASSERT_GE(reply.size(), c.expected.size());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(c.expected.size())), c.expected);
        // Get-info is left out because its row lists just the first four of the bytes that arrive,
        // so the sizes would not match.
        if (c.replySize > c.expected.size() && c.code != getInfo) {
            EXPECT_EQ(reply.size(), c.expected.size()) << "nothing more arrives";
        }
    }
    probe.faults() = {};
    EXPECT_EQ(pipes.command(shortFrame(connect), 2), (Bytes{0xFE, 0x01})) << "one-shot faults are spent";
}

TEST_F(Faulty, CrcMismatchOnTheNthVerify)
{
    probe.faults().crcMismatchOnVerify = 2;
    pipes.command(shortFrame(connect), 2);
    // Nothing has been written, so the range reads as sixteen 0xFF bytes and their CRC is the
    // honest answer. The temporary lives until the end of the full expression, so its data pointer
    // is valid during the call.
    const std::uint32_t erased = loaderCrc32(Bytes(16, 0xFF).data(), 16);
    std::vector<bool> matches;
    for (int i = 0; i < 3; ++i) {
        const Bytes reply = pipes.command(rangeFrame(verify, base, 16), 6);
        matches.push_back(le::get32(reply.data() + 2) == erased);
    }
    EXPECT_EQ(matches, (std::vector<bool>{true, false, true}));
}

TEST_F(Faulty, UnplugAtACommandOrAByteCount)
{
    // Connect is command 1 and get-info command 2. The frame that triggers the unplug is still
    // sent successfully; the host learns of the loss only when it waits for the reply.
    probe.faults().unplugAtCommand = 2;
    EXPECT_EQ(pipes.command(shortFrame(connect), 2).size(), 2u);
    EXPECT_TRUE(pipes.send(shortFrame(getInfo)));
    EXPECT_FALSE(probe.attached());
    EXPECT_TRUE(pipes.receive(77, 100).empty());
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // The first client's handles now report the device as not connected, so a new client is opened
    // after the replug.
    bench.replug(probe);
    PipeClient again(probe.devicePath());
    const std::uint64_t before = probe.bytesFromHost();
    // The limit is compared with the running bytesFromHost count, so the traffic so far is added.
    // The connect frame takes 5 bytes, the write frame 13, and the probe goes away after 100 of
    // the 1000 data bytes, which makes the 118 checked below.
    probe.faults().unplugAtByte = static_cast<std::int64_t>(before) + 5 + 13 + 100;
    again.command(shortFrame(connect), 2);
    ASSERT_TRUE(again.send(rangeFrame(write, base, 1000)));
    EXPECT_FALSE(again.send(Bytes(1000, 0)));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(probe.attached());
    EXPECT_EQ(probe.bytesFromHost() - before, 118u);
}

TEST_F(Faulty, DriverControlsFailOnRequest)
{
    // The fixture's product 16 has no FTDI chip and would fail every vendor request, so a probe
    // that has one is needed to tell an injected failure from an ordinary one.
    sim::Probe& ftdi = bench.plug(sim::ProbeSpec{.productId = 5, .serial = "FT"});
    PipeClient pipes5(ftdi.devicePath());
    // A positive count is used up by failures, while -1 never runs out. The vendor fault is also
    // narrowed to request 0 with value 2, so other requests and values still succeed.
    ftdi.faults().resetPipeFailures = 1;
    ftdi.faults().vendorRequestFailures = -1;
    ftdi.faults().vendorRequestFailRequest = 0;
    ftdi.faults().vendorRequestFailValue = 2;
    // One buffer serves both control codes: reset-on-pipe passes only its first byte, a vendor
    // request all 16 as four little-endian words. The last word is the port index, which must be 1
    // on this chip.
    const auto control = [&](DWORD code, std::uint32_t request, std::uint32_t value) {
        std::uint8_t in[16] = {};
        in[0] = code == 0x0022000C ? 1 : 0; // reset-on-pipe on; a vendor request's first word 0
        le::put32(in + 4, request);
        le::put32(in + 8, value);
        le::put32(in + 12, 1);
        DWORD returned = 0;
        return DeviceIoControl(pipes5.in, code, in, code == 0x0022000C ? 1 : 16, nullptr, 0, &returned, nullptr) != FALSE;
    };
    EXPECT_FALSE(control(0x0022000C, 0, 0));
    EXPECT_TRUE(control(0x0022000C, 0, 0)) << "failed once only";
    EXPECT_TRUE(control(0x00220010, 0, 1)) << "value 1 is not targeted";
    EXPECT_FALSE(control(0x00220010, 0, 2));
    EXPECT_FALSE(control(0x00220010, 0, 2)) << "always";
    EXPECT_TRUE(control(0x00220010, 9, 1));
}

// The faults table of docs/simulated-bench.md is what a user of the bench reads: one row
// per fault of the table, no row for a fault that is gone, each saying what the table's
// line says.
TEST(FaultTable, TheBenchDocumentsFaultsTableNamesEveryFaultWithItsMeaning)
{
    std::ifstream readme(QUORVANE_BENCH_DOC_FILE);
    ASSERT_TRUE(readme) << QUORVANE_BENCH_DOC_FILE;
    // Rows are removed as faults claim them, so whatever is left at the end is documented but does
    // not exist.
    std::map<std::string, std::string> rows; // key -> meaning
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "| fault | values | what it does |") {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0)
            continue;
        // Inside the table, the first line that does not open with a backquoted key ends it.
        if (line.rfind("| `", 0) != 0)
            break;
        const std::size_t keyEnd = line.find('`', 3);
        // The last " | " starts the meaning; the closing " |" has no space after it and so is not
        // found. For "| `k` | 1 | m n |", 17 characters long, the key is the one character at 3,
        // the separator is at 9, and the meaning is the 3 characters from 12, "m n". A meaning
        // that itself contained " | " would be cut.
        const std::size_t meaningStart = line.rfind(" | ");
        ASSERT_NE(keyEnd, std::string::npos) << line;
        ASSERT_TRUE(line.size() > 2 && line.compare(line.size() - 2, 2, " |") == 0) << line;
        rows[line.substr(3, keyEnd - 3)] = line.substr(meaningStart + 3, line.size() - 2 - meaningStart - 3);
    }
    // Without this check a reworded header line would leave the map empty and be reported as a
    // missing row for every fault.
    ASSERT_TRUE(inTable) << "no faults table in " QUORVANE_BENCH_DOC_FILE;
    for (const sim::FaultKey& fault : sim::faultKeys) {
        const auto row = rows.find(fault.key);
        if (row == rows.end()) {
            // This failure does not end the test, so one run lists every missing row.
            ADD_FAILURE() << "the faults table of " QUORVANE_BENCH_DOC_FILE " has no row for " << fault.key;
            continue;
        }
        EXPECT_EQ(row->second, fault.meaning) << fault.key;
        rows.erase(row);
    }
    for (const auto& [key, meaning] : rows)
        ADD_FAILURE() << "the faults table of " QUORVANE_BENCH_DOC_FILE " names " << key << ", which is no fault";
}

} // namespace
