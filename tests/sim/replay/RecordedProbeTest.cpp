// A trace read as probes: appearances by arrival, transfers by the device they went to,
// and the traces that cannot be replayed refused with the line that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/replay/RecordedProbe.h"
#include "trace/UsbTraceFormat.h"

namespace {

using usbtrace::Device;
using usbtrace::Transfer;

// The port path is the same for every device made here, so a probe without a serial can be named
// from it: bus 3 of "3-7" and path 1.4 give "port 3-1.4".
Device arrival(const std::string& device, std::optional<std::string> serial, std::uint16_t productId = 16)
{
    Device d;
    d.device = device;
    d.vendorId = 0x3A7C;
    d.productId = productId;
    d.serial = std::move(serial);
    d.portPath = "1.4";
    return d;
}

Device left(const std::string& device)
{
    Device d;
    d.device = device;
    d.event = Device::Event::left;
    return d;
}

// Sends `actual` copies of 0x31, so the count alone tells a reply from an empty read. It must not
// be negative, since it is cast to an unsigned size.
Transfer transfer(const std::string& device, bool in, int actual, const char* result = "completed")
{
    Transfer t;
    t.device = device;
    t.in = in;
    t.endpoint = in ? 0x81 : 0x02;
    t.length = 64;
    t.actual = actual;
    t.bytes.assign(static_cast<std::size_t>(actual), 0x31);
    t.result = result;
    return t;
}

// A GET_DESCRIPTOR request for string 3 in language 0x0409. The last two setup bytes, 0xFF 0x00,
// are the length 255, low byte first.
Transfer stringRequest(const std::string& device)
{
    Transfer t;
    t.device = device;
    t.control = t.in = true;
    t.setup = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00};
    t.length = 255;
    t.result = "completed";
    return t;
}

// Goes through the text form, so records are numbered as lines from 1 and the line numbers in
// errors match their places in the list. `error` holds the reason of whichever step failed.
std::optional<std::vector<sim::replay::RecordedProbe>> read(const std::vector<usbtrace::Record>& records,
                                                            std::string& error)
{
    std::string text;
    for (const auto& record : records)
        text += usbtrace::encode(record) + "\n";
    const auto trace = usbtrace::parseTrace(text, error);
    return trace ? sim::replay::recordedProbes(*trace, nullptr, error) : std::nullopt;
}

TEST(RecordedProbes, AppearancesFollowArrivalsAndTransfersTheirDevice)
{
    std::string error;
    const auto probes = read({usbtrace::Header{}, stringRequest("3-2"), arrival("3-2", "0412ABCD"),
                              arrival("3-7", std::nullopt, 3), transfer("3-2", false, 5), transfer("3-7", true, 2),
                              transfer("3-2", true, 0, "cancelled"), left("3-2"), arrival("3-3", "0412ABCD"),
                              transfer("3-3", true, 2)},
                             error);
    ASSERT_TRUE(probes) << error;
    ASSERT_EQ(probes->size(), 2u);
    const auto& granite = (*probes)[0];
    EXPECT_EQ(granite.name, "0412ABCD");
    EXPECT_FALSE(granite.ftdi);
    ASSERT_EQ(granite.appearances.size(), 2u);
    const auto& first = granite.appearances[0];
    ASSERT_EQ(first.steps.size(), 3u);
    EXPECT_EQ(first.steps[0].line, 2) << "the listing read its string before the line of its arrival";
    EXPECT_TRUE(first.steps[0].optional);
    EXPECT_FALSE(first.steps[1].idle);
    EXPECT_TRUE(first.steps[2].idle) << "a read given up with nothing received";
    EXPECT_EQ(first.leftLine, 8);
    EXPECT_EQ(granite.appearances[1].arrival.device, "3-3");
    EXPECT_FALSE(granite.appearances[1].steps[0].idle) << "two bytes are a reply here";
    EXPECT_EQ(granite.significantSteps(), 2u);

    const auto& basalt = (*probes)[1];
    EXPECT_EQ(basalt.name, "port 3-1.4") << "a probe without a serial goes by where it is plugged in";
    EXPECT_TRUE(basalt.ftdi);
    EXPECT_TRUE(basalt.appearances[0].steps[0].idle) << "the FTDI chip's status bytes alone";
}

TEST(RecordedProbes, TracesThatCannotBeReplayedSayWhy)
{
    std::string error;
    // No arrival at all brings the extra hint about older traces; the last case, where another
    // device did arrive, gets the plain message.
    EXPECT_FALSE(read({transfer("3-2", false, 5)}, error));
    EXPECT_EQ(error, "line 1: a transfer of device 3-2, which the trace never saw arrive (a trace written before "
                     "traces recorded the probes cannot be replayed)");
    EXPECT_FALSE(read({usbtrace::Header{}}, error));
    EXPECT_EQ(error, "the trace records no probe");
    EXPECT_FALSE(read({arrival("3-2", "A"), transfer("3-9", false, 5)}, error));
    EXPECT_EQ(error, "line 2: a transfer of device 3-9, which the trace never saw arrive");
}

} // namespace
