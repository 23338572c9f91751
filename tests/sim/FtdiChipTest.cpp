// The FTDI chip in front of variants 3 and 5: packet framing, idle status packets at
// the latency timer, and the vendor requests that reach it through the driver.
#include <gtest/gtest.h>

#include "loader/LittleEndian.h"
#include "sim/PipeClient.h"
#include "support/SimBench.h"

namespace {

using simtest::Bytes;
using simtest::PipeClient;

struct Ftdi : ::testing::Test {
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 3, .serial = "FT0001"});
    PipeClient pipes{probe.devicePath()};

    // One raw read as the FTDI link issues it.
    Bytes rawRead(DWORD size = 4096, DWORD timeoutMs = 1000)
    {
        pipes.rawReads = true;
        Bytes bytes;
        std::vector<std::uint8_t> buffer(size);
        DWORD got = 0;
        // The read may finish at once or stay pending, in which case the event is awaited up to
        // the timeout. An empty result means failure or timeout; it can't be mistaken for an idle
        // chip, whose read still brings two status bytes.
        if (!ReadFile(pipes.in, buffer.data(), size, &got, &pipes.inOv)) {
            if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(pipes.inOv.hEvent, timeoutMs) != WAIT_OBJECT_0 ||
                !GetOverlappedResult(pipes.in, &pipes.inOv, &got, FALSE))
                return bytes;
        }
        return Bytes(buffer.begin(), buffer.begin() + got);
    }

    // Builds the driver's 16-byte request of four little-endian words: first word, request, value
    // and port index. The defaults are the ones the driver and the chip accept, so a test changes
    // only the word it is about. The result is the Windows error code, with ERROR_SUCCESS for a
    // request that went through.
    DWORD vendorRequest(std::uint32_t request, std::uint32_t value, std::uint32_t index = 1,
                        std::uint32_t firstWord = 0, bool onOutPipe = false)
    {
        std::uint8_t in[16] = {};
        le::put32(in, firstWord);
        le::put32(in + 4, request);
        le::put32(in + 8, value);
        le::put32(in + 12, index);
        DWORD returned = 0;
        return DeviceIoControl(onOutPipe ? pipes.out : pipes.in, 0x00220010, in, sizeof in, nullptr, 0, &returned,
                               nullptr)
            ? ERROR_SUCCESS
            : GetLastError();
    }
};

TEST_F(Ftdi, EveryPacketStartsWithTwoStatusBytes)
{
    struct Case {
        std::size_t payload;
        DWORD readSize;
        std::size_t rawBytes;
    };
    // 124 payload bytes: two full packets; 96: a full one and one of 36; a read that
    // has room for no more packets gets whole packets only, or the bare status.
    const Case cases[] = {{124, 4096, 128}, {96, 4096, 100}, {200, 130, 128}, {10, 2, 2}};
    // Each 64-byte packet carries 62 payload bytes, so 96 bytes travel as 64 + 36 = 100. A
    // 130-byte read of 200 payload bytes gets two packets, 128 bytes, and the 2 bytes of room left
    // are not filled with a bare status.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // The rows with small reads leave payload behind, 76 bytes after the 200-byte one, which
        // would otherwise lead the next row's data.
        probe.loader().purgeOutput();
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i);
        probe.sendToHost(payload);
        const Bytes raw = rawRead(c.readSize);
        ASSERT_EQ(raw.size(), c.rawBytes);
        Bytes unframed;
        // Each step skips one packet's two status bytes. The last packet may be short, so its end
        // is capped: with 100 raw bytes the second step copies 66 to 99, 34 bytes. A bare status
        // adds nothing.
        for (std::size_t at = 0; at < raw.size(); at += 64) {
            EXPECT_EQ(raw[at], 0x31);
            EXPECT_EQ(raw[at + 1], 0x60);
            unframed.insert(unframed.end(), raw.begin() + static_cast<long>(at + 2),
                            raw.begin() + static_cast<long>(std::min(raw.size(), at + 64)));
        }
        EXPECT_EQ(unframed, Bytes(payload.begin(), payload.begin() + static_cast<long>(unframed.size())));
    }
}

TEST_F(Ftdi, AnIdleChipSendsStatusPacketsAtItsLatencyTimer)
{
    // The bench's clock is virtual, so the wait can be compared exactly instead of within a
    // tolerance.
    const std::int64_t start = bench.nowMs();
    EXPECT_EQ(rawRead(), (Bytes{0x31, 0x60}));
    EXPECT_EQ(bench.nowMs() - start, 16) << "the default latency timer";
    // Request 9 sets the latency timer to its value in milliseconds, and the next idle read must
    // follow it.
    ASSERT_EQ(vendorRequest(9, 1), ERROR_SUCCESS);
    EXPECT_EQ(probe.ftdi()->latencyMs(), 1);
    const std::int64_t later = bench.nowMs();
    EXPECT_EQ(rawRead(), (Bytes{0x31, 0x60}));
    EXPECT_EQ(bench.nowMs() - later, 1);
}

TEST_F(Ftdi, VendorRequestsPurgeAndNeedPortIndexOne)
{
    probe.sendToHost({1, 2, 3});
    EXPECT_EQ(vendorRequest(0, 1), ERROR_SUCCESS) << "value 1 empties what the host sent, not what waits for it";
    EXPECT_EQ(probe.loader().available(), 3u);
    EXPECT_EQ(vendorRequest(0, 2), ERROR_SUCCESS) << "value 2 empties what waits for the host";
    EXPECT_EQ(probe.loader().available(), 0u);
    EXPECT_EQ(vendorRequest(0, 1, 2), ERROR_GEN_FAILURE) << "single-port chip";
    // Request 11 packs two settings into its value: 0x02FF gives mode 2 from the high byte and
    // mask 0xFF from the low one.
    EXPECT_EQ(vendorRequest(11, 0x02FF), ERROR_SUCCESS);
    EXPECT_EQ(probe.ftdi()->bitMode(), 2);
    EXPECT_EQ(probe.ftdi()->bitMask(), 0xFF);
    // The log also keeps requests that failed, so the one with port index 2 is counted and stands
    // third, at position 2.
    ASSERT_EQ(probe.controlLog().size(), 4u);
    EXPECT_EQ(probe.controlLog()[2].index, 2u);
    EXPECT_FALSE(probe.controlLog()[2].ok);
}

TEST_F(Ftdi, DriverPassesOnlyVendorRequestsWithFirstWordZeroSentOnPipe00)
{
    struct Case {
        const char* name;
        std::uint32_t firstWord;
        bool onOutPipe;
        DWORD error;
    };
    const Case cases[] = {
        {"first word 1", 1, false, ERROR_INVALID_PARAMETER},
        {"first word 0x40", 0x40, false, ERROR_INVALID_PARAMETER},
        {"sent on PIPE01", 0, true, ERROR_INVALID_FUNCTION},
        {"first word 0 on PIPE00", 0, false, ERROR_SUCCESS},
    };
    // Every case asks for a latency not used before, counting up from the current one. A request
    // that was stopped on the way therefore leaves the chip at a different value, and a stale
    // setting cannot pass for success.
    int latency = probe.ftdi()->latencyMs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++latency;
        EXPECT_EQ(vendorRequest(9, static_cast<std::uint32_t>(latency), 1, c.firstWord, c.onOutPipe), c.error);
        // Comparing the two conditions checks both directions: a refused request must not change
        // the chip, and an accepted one must.
        EXPECT_EQ(probe.ftdi()->latencyMs() == latency, c.error == ERROR_SUCCESS) << "reached the chip";
    }
    std::uint8_t off = 0;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(pipes.out, 0x0022000C, &off, 1, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << "reset-on-pipe on PIPE01";
}

TEST(DriverControls, ResetOnPipeWorksForAllVendorRequestsOnlyForFtdiProbes)
{
    testsupport::SimBench bench;
    sim::Probe& plain = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "P"});
    PipeClient pipes(plain.devicePath());
    std::uint8_t on = 1;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(pipes.in, 0x0022000C, &on, 1, nullptr, 0, &returned, nullptr));
    std::uint8_t request[16] = {};
    // This sets the port index word to 1, so the request is well formed and its failure comes from
    // the probe having no FTDI chip.
    request[12] = 1;
    EXPECT_FALSE(DeviceIoControl(pipes.in, 0x00220010, request, 16, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // A control code the driver does not know gives a different error from a known one that the
    // device cannot serve.
    EXPECT_FALSE(DeviceIoControl(pipes.in, 0x00220014, request, 16, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

} // namespace
