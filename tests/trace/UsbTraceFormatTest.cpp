// The trace's lines: every record written reads back as it was, what a user's file may
// hold wrongly is refused with its line, and a stripped trace's image bytes go back in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/LoaderFrames.h"
#include "trace/UsbTraceFormat.h"

namespace {

using usbtrace::Device;
using usbtrace::Transfer;

// Exercises the trace format in both directions: records are encoded to lines, joined into a text
// and given to parseTrace, which returns the numbered records or fills in an error. Most cases
// start from the bulk transfer built here and change a field or a piece of its encoded line. The
// remaining tests put left-out image bytes back into a transfer and turn transfers and loader
// frames into readable sentences.
Transfer bulkOut()
{
    Transfer t;
    t.timeMs = 12.5;
    t.durationMs = 0.25;
    t.device = "3-5";
    t.endpoint = 0x02;
    t.length = 5;
    t.result = "completed";
    t.actual = 5;
    t.bytes = {0x08, 0x51, 0x56, 0xA5, 0x0F};
    return t;
}

// The quotes and the newline in the manufacturer are there on purpose: unescaped, they would break
// a format that holds one record per line.
Device arrival()
{
    Device d;
    d.timeMs = 1.0;
    d.device = "3-5";
    d.vendorId = 0x3A7C;
    d.productId = 0x0010;
    d.serial = "0412ABCD";
    d.manufacturer = "Quorvane \"Labs\"\n"; // a device's string: quoted, never a line's end
    d.portPath = "1.4";
    d.descriptors = {0x12, 0x01, 0x00, 0x02};
    return d;
}

TEST(UsbTraceFormat, EveryRecordReadsBackAsItWasWritten)
{
    Transfer control;
    control.device = "3-5";
    control.control = true;
    control.in = true;
    // Setup packets are little-endian: value 0x1234, index 1 and length 2, which matches the two
    // bytes below. The top bit of 0xC0 marks a transfer towards the host.
    control.setup = {0xC0, 0x05, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00};
    control.length = 2;
    control.result = "completed";
    control.actual = 2;
    control.bytes = {0x10, 0x20};
    Transfer stripped = bulkOut();
    // The lengths count the whole transfer, while bytes still holds only the 5 that are not from
    // the image.
    stripped.length = stripped.actual = 5 + 8192;
    stripped.image = usbtrace::ImageSpan{2, 8192, 8192};
    stripped.free = {{4, 2}};
    Device left;
    left.timeMs = 900;
    left.device = "3-5";
    left.event = Device::Event::left;
    // The image record closes the list because the stripped transfer refers to it; its 350048
    // bytes easily hold the span, which ends at 8192 + 8192 = 16384.
    const std::vector<usbtrace::Record> records = {
        usbtrace::Header{2, "quorvane-probes", "1.0.0"}, arrival(), bulkOut(), control, stripped, left,
        usbtrace::Image{std::string(64, 'a'), 350048}};
    std::string text;
    for (const auto& record : records)
        text += usbtrace::encode(record) + "\n";
    std::string error;
    const auto trace = usbtrace::parseTrace(text, error);
    ASSERT_TRUE(trace) << error;
    ASSERT_EQ(trace->lines.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace->lines[i].number, static_cast<int>(i + 1));
        // Records are compared by their encoded lines; the check on the manufacturer below looks
        // at the parsed value itself, so it shows that the escapes were undone.
        EXPECT_EQ(usbtrace::encode(trace->lines[i].record), usbtrace::encode(records[i]));
    }
    EXPECT_EQ(std::get<Device>(trace->lines[1].record).manufacturer, "Quorvane \"Labs\"\n");
    ASSERT_NE(trace->image(), nullptr);
    EXPECT_EQ(trace->image()->size, 350048u);
}

TEST(UsbTraceFormat, WhatAFileHoldsWronglyIsRefusedWithItsLine)
{
    const std::string good = usbtrace::encode(bulkOut());
    // Replaces the first match in the good line. The text to replace must occur there, or the
    // replace call throws std::out_of_range.
    const auto with = [&good](const std::string& from, const std::string& to) {
        std::string line = good;
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"{\"time_ms\":1", "not valid JSON"},
        {"[1,2]", "expected an object"},
        {"{\"hello\":1}", "neither a transfer nor an event"},
        {"{\"trace\":\"other\",\"version\":2}", "not a trace of ours"},
        {"{\"trace\":\"quorvane-usb\",\"version\":3}", "format version 3; this program reads up to 2"},
        {with("\"actual\":5", "\"actual\":6"), "\"actual\" is out of range"},
        {with("\"actual\":5", "\"actual\":4"), "holds 5 bytes where \"actual\" says 4"},
        {with("085156a50f", "085156A50F"), "lower-case hexadecimal digits in \"bytes\""},
        {with("\"0x02\"", "\"0x82\""), "disagrees with the endpoint's direction bit"},
        {with("\"0x02\"", "\"2\""), "expected \"0x\""},
        {with("\"time_ms\":12.500", "\"time_ms\":-1"), "\"time_ms\" is out of range"},
        {with("\"transfer\":\"bulk\"", "\"transfer\":\"iso\""), "expected \"bulk\" or \"control\""},
        {with("\"bytes\"", "\"free\":[[4,3]],\"bytes\""), "a \"free\" range ends beyond the transfer"},
        {with("\"bytes\"", "\"image\":{\"at\":0,\"offset\":0,\"length\":4},\"bytes\""), "holds 9 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        EXPECT_FALSE(usbtrace::parseTrace(good + "\n\n" + c.line + "\n", error));
        EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(UsbTraceFormat, AStrippedTraceNamesOneImageAndItsBytesGoBackIn)
{
    Transfer data = bulkOut();
    data.length = data.actual = 8;
    data.bytes = {0xAA, 0xBB, 0xCC, 0xDD};
    // At position 1 of the transfer, 4 bytes from image offset 2 go in: 0xAA, then 2 to 5, then
    // the remaining three literal bytes, 8 in all.
    data.image = usbtrace::ImageSpan{1, 2, 4};
    const std::vector<std::uint8_t> image = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(usbtrace::fullBytes(data, image), (std::vector<std::uint8_t>{0xAA, 2, 3, 4, 5, 0xBB, 0xCC, 0xDD}));

    const std::string line = usbtrace::encode(data);
    const std::string imageLine = usbtrace::encode(usbtrace::Image{std::string(64, 'b'), 8});
    std::string error;
    EXPECT_TRUE(usbtrace::parseTrace(line + "\n" + imageLine + "\n", error)) << "the image may be named after its use";
    EXPECT_FALSE(usbtrace::parseTrace(line + "\n", error));
    EXPECT_NE(error.find("line 1: image bytes left out, and no line names the image"), std::string::npos) << error;
    // The span ends at 2 + 4 = 6, one byte past an image of 5.
    EXPECT_FALSE(usbtrace::parseTrace(line + "\n" + usbtrace::encode(usbtrace::Image{std::string(64, 'b'), 5}), error));
    EXPECT_NE(error.find("beyond the image's 5 bytes"), std::string::npos) << error;
    EXPECT_FALSE(usbtrace::parseTrace(imageLine + "\n" + imageLine, error));
    EXPECT_NE(error.find("line 2: a second image line"), std::string::npos) << error;
}

TEST(UsbTraceFormat, TransfersAndLoaderFramesReadAsSentences)
{
    Transfer control;
    control.control = true;
    control.setup = {0x41, 0x03, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(usbtrace::describe(control), "a control request 0x41/0x03");
    Transfer in = bulkOut();
    in.in = true;
    in.endpoint = 0x81;
    // The actual count stays at 5, so the sentence shows that the requested length is described,
    // and 1 gets the singular.
    in.length = 1;
    EXPECT_EQ(usbtrace::describe(in), "a bulk IN of 1 byte on endpoint 0x81");
    EXPECT_EQ(usbtrace::describe(bulkOut()), "a bulk OUT of 5 bytes on endpoint 0x02");

    // One command byte, four guard bytes, then address and length as little-endian words: 00 60 00
    // 00 is 0x6000 and 00 20 00 00 is 0x2000, or 8192. That makes the 13 bytes; the first 5 alone
    // carry no range.
    const std::uint8_t write[] = {0x03, 0x51, 0x56, 0x4C, 0x44, 0x00, 0x60, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00};
    const auto frame = usbtrace::parseLoaderFrame(write, sizeof write);
    ASSERT_TRUE(frame);
    EXPECT_EQ(usbtrace::describe(*frame), "write memory at 0x00006000, 8192 bytes");
    EXPECT_FALSE(usbtrace::parseLoaderFrame(write, 5)) << "a range command is 13 bytes";
    std::uint8_t badGuard[sizeof write];
    std::copy(std::begin(write), std::end(write), badGuard);
    // A single flipped bit in the guard is enough for the frame not to be recognised.
    badGuard[2] ^= 1;
    EXPECT_FALSE(usbtrace::parseLoaderFrame(badGuard, sizeof badGuard));
}

} // namespace
