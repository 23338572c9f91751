// quorvane-probes trace run as a process on traces written here line by line, as the
// libusb provider writes them: the summary of what each probe was sent and answered,
// and the copy without the image that gives the trace back line for line.
#include "ProbesToolFixture.h"

#include "BuildConstants.h"
#include "firmware/Sha256.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "trace/UsbTraceFormat.h"

using namespace probestest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the built-in image out of its table row, so a test can slice or change the bytes without
// touching the shared row.
Bytes imageOf(std::uint16_t productId)
{
    const FirmwareImageEntry& row = rowOf(productId);
    return Bytes(row.image, row.image + row.imageSize);
}

// The caller keeps `from + size` within `bytes`: the iterators are not checked, so a slice past
// the end would be undefined behaviour, not a shorter result.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t size)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + size));
}

// Builds a command as the host sends it: the command byte, then the four guard bytes. A memory
// command goes on with its address at offset 5 and its length at offset 9, both little-endian.
// Without an address the frame ends after 5 bytes and `length` is ignored.
Bytes frame(LoaderCommand command, std::optional<std::uint32_t> address = {}, std::uint32_t length = 0)
{
    Bytes bytes{static_cast<std::uint8_t>(command)};
    bytes.insert(bytes.end(), buildconstants::commandGuard.begin(), buildconstants::commandGuard.end());
    if (address) {
        // Growing the frame first gives the two put32 calls room to write; they store into
        // existing bytes and do not extend the vector.
        bytes.resize(loaderRangeFrameSize);
        le::put32(bytes.data() + 5, *address);
        le::put32(bytes.data() + 9, length);
    }
    return bytes;
}

// A two-byte reply. The default 1 is what the summary calls ok; the cases pass 0 for a failed
// command and loaderStatusBusy for a busy one.
Bytes status(LoaderCommand command, std::uint8_t value = 1)
{
    return {loaderReplyTag(command), value};
}

// A verify reply of six bytes: tag, status 1, then the CRC little-endian from offset 2. The tag
// can be overridden so that a case can send a reply that does not belong to the command before it.
Bytes verified(std::uint32_t crc, std::uint8_t tag = loaderReplyTag(LoaderCommand::verifyMemory))
{
    Bytes reply{tag, 1, 0, 0, 0, 0};
    le::put32(reply.data() + 2, crc);
    return reply;
}

// The CRC a loader would answer had it stored exactly these bytes, so a verify built with it
// agrees with the write of the same chunk.
Bytes crcOf(const Bytes& bytes)
{
    return verified(loaderCrc32(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// A get-info reply: loader 1.4, the firmware version and text given, present unless `none`.
Bytes info(std::uint16_t major, std::uint16_t minor, const std::string& text, bool none = false)
{
    // Zero-filled first, so fields not set below read as 0 and the text is followed by zeros. The
    // reply is 77 bytes and the text starts at 41, which leaves 36 bytes; std::copy does not
    // check, so a longer text would run past the end.
    Bytes reply(loaderInfoReplySize, 0);
    reply[0] = loaderReplyTag(LoaderCommand::getInfo);
    le::put16(reply.data() + 1, 1);
    le::put16(reply.data() + 3, 4);
    // With `none` this word and the next are all ones, and the summary is expected to say "no
    // firmware" whatever the version fields hold.
    le::put32(reply.data() + 9, none ? 0xFFFFFFFFu : 1u);
    le::put32(reply.data() + 13, none ? 0xFFFFFFFFu : 0xCAFEF00Du);
    le::put16(reply.data() + 33, major);
    le::put16(reply.data() + 37, minor);
    std::copy(text.begin(), text.end(), reply.begin() + 41);
    return reply;
}

// A trace as the libusb provider writes it, one transfer at a time, a millisecond apart.
class TraceWriter {
public:
    // Takes no tick of the clock. In a trace that starts with a header, line n is therefore
    // stamped n - 1 ms, as long as every later line is a timed record; the expected rows below
    // count on this.
    TraceWriter& header()
    {
        return add(usbtrace::Header{usbtrace::formatVersion, "quorvane-probes", "1.0.0"});
    }
    // Besides adding the record, this sets the state later calls depend on: the device their
    // transfers are stamped with and whether reads are framed as FTDI packets. Call it before any
    // transfer of that probe.
    TraceWriter& arrive(const std::string& device, std::uint16_t productId, const std::string& serial)
    {
        usbtrace::Device d;
        d.timeMs = tick();
        d.device = device;
        d.vendorId = buildconstants::quorvaneVendorId;
        d.productId = productId;
        d.serial = serial;
        d.manufacturer = "Quorvane";
        d.product = "Quorvane JTAG/SWD Probe";
        d.portPath = "1";
        // Product ids 3 and 5 are the variants these tests treat as FTDI probes; it decides the
        // requested read size in in() and the packet framing in reply().
        ftdi_ = productId == 3 || productId == 5;
        device_ = device;
        return add(d);
    }
    // Transfers from here on go to `device`, which no arrival names.
    TraceWriter& on(const std::string& device)
    {
        // The framing chosen by the last arrive() stays, so a probe that comes back under a new
        // device number is still written with the same kind of packets.
        device_ = device;
        return *this;
    }
    TraceWriter& out(const Bytes& bytes, const std::string& result = "completed", std::optional<int> actual = {})
    {
        usbtrace::Transfer t = transfer(false, static_cast<int>(bytes.size()), result);
        t.endpoint = 0x02;
        // Without an explicit count, a completed transfer moved everything and any other result
        // moved nothing. A case that passes "no_device" with 100 for a 256-byte write records
        // length 256, actual 100 and just the first 100 bytes.
        t.actual = actual.value_or(result == "completed" ? t.length : 0);
        t.bytes = slice(bytes, 0, static_cast<std::size_t>(t.actual));
        return add(t);
    }
    // Bytes as they came off the bus: for an FTDI probe, packets with their status bytes.
    TraceWriter& in(const Bytes& moved, const std::string& result = "completed")
    {
        // What the links ask for: the FTDI link a buffer of its own, the other whole packets.
        const int packets = static_cast<int>(std::max<std::size_t>(1, (moved.size() + 63) / 64));
        // For a probe without FTDI framing the request is rounded up to whole 64-byte packets: a
        // 2-byte status asks for 64, the 77-byte info reply for 128, and a read that moved nothing
        // still asks for 64.
        usbtrace::Transfer t = transfer(true, ftdi_ ? 4096 : 64 * packets, result);
        t.endpoint = 0x81;
        t.actual = static_cast<int>(moved.size());
        t.bytes = moved;
        return add(t);
    }
    // A reply's bytes in one transfer, packet by packet as the probe's link sends them.
    TraceWriter& reply(const Bytes& payload)
    {
        // Such a probe sends the payload bare, with no status bytes to put in front.
        if (!ftdi_)
            return in(payload);
        Bytes moved;
        // Each 64-byte packet carries two status bytes and up to 62 of payload, so the 77-byte
        // info reply becomes packets of 64 and 17 bytes. The `at == 0` test lets an empty payload
        // still produce one packet of status bytes alone.
        for (std::size_t at = 0; at < payload.size() || at == 0; at += 62) {
            moved.insert(moved.end(), {0x31, 0x60});
            moved.insert(moved.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                         payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + 62)));
        }
        return in(moved);
    }
    // Writes two lines, the OUT and the IN that answers it, and so advances the clock by two
    // milliseconds.
    TraceWriter& command(const Bytes& frameBytes, const Bytes& answer) { return out(frameBytes).reply(answer); }
    // A control transfer without data. The setup bytes hold `value` low byte first, as USB sends
    // its 16-bit fields, so the value 2 is written as 02 00.
    TraceWriter& vendor(std::uint8_t request, std::uint16_t value)
    {
        usbtrace::Transfer t = transfer(false, 0, "completed");
        t.control = true;
        t.setup = {0x40, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 1, 0, 0, 0};
        return add(t);
    }
    TraceWriter& blank()
    {
        // An empty line takes a line number but no time, so every line after it is numbered one
        // higher without its timestamp moving.
        lines_.emplace_back();
        return *this;
    }
    // Puts the text in unchecked and without a tick, which is how a test gets a malformed record
    // into a trace. It must hold no line break, or lines() would no longer match the line numbers.
    TraceWriter& raw(const std::string& line)
    {
        lines_.push_back(line);
        return *this;
    }
    // Erase, write and verify `image` in chunks of `chunk` bytes from `address`.
    TraceWriter& install(const Bytes& image, std::uint32_t address, std::size_t chunk)
    {
        // Three separate passes over the image, not one pass per chunk, so that the summary can
        // fold each run of like commands into one row. A chunk costs 2 lines to erase, 3 to write
        // and 2 to verify: 512 bytes in chunks of 256 make 14 lines.
        for (std::size_t at = 0; at < image.size(); at += chunk)
            command(frame(LoaderCommand::eraseMemory, address + at, chunkSize(image, at, chunk)),
                    status(LoaderCommand::eraseMemory));
        // A write is three transfers: the frame, the data as an OUT of its own, then the reply,
        // which comes after the data and not after the frame.
        for (std::size_t at = 0; at < image.size(); at += chunk)
            out(frame(LoaderCommand::writeMemory, address + at, chunkSize(image, at, chunk)))
                .out(slice(image, at, chunkSize(image, at, chunk)))
                .reply(status(LoaderCommand::writeMemory));
        // Each CRC is computed from the very slice written above, so the summary can say "every
        // CRC as written" even for an image a test has altered.
        for (std::size_t at = 0; at < image.size(); at += chunk)
            command(frame(LoaderCommand::verifyMemory, address + at, chunkSize(image, at, chunk)),
                    crcOf(slice(image, at, chunkSize(image, at, chunk))));
        return *this;
    }

    // Blank and raw lines count too, so this is also the number of the last line in the file.
    int lines() const { return static_cast<int>(lines_.size()); }
    std::string text() const
    {
        std::string all;
        for (const std::string& line : lines_)
            all += line + "\n";
        return all;
    }

private:
    // The last chunk may be short: 349968 bytes in chunks of 8192 are 42 full ones and one of
    // 5904. `at` must lie below the image size, or the unsigned subtraction wraps; the loops in
    // install() see to that.
    static std::uint32_t chunkSize(const Bytes& image, std::size_t at, std::size_t chunk)
    {
        return static_cast<std::uint32_t>(std::min(chunk, image.size() - at));
    }
    // Advances before returning, so the first timed record is at 1 ms and no two records share a
    // time.
    double tick() { return ms_ += 1; }
    // Fills in what every transfer shares and takes the tick, so transfers are stamped in the
    // order they are built. Endpoint, bytes and actual count are left to the caller.
    usbtrace::Transfer transfer(bool in, int length, const std::string& result)
    {
        usbtrace::Transfer t;
        t.timeMs = tick();
        t.durationMs = 0.5;
        t.device = device_;
        t.in = in;
        t.length = length;
        t.result = result;
        return t;
    }
    // One record becomes one encoded line, which keeps an entry's index in lines_ one below its
    // line number in the file.
    TraceWriter& add(const usbtrace::Record& record)
    {
        lines_.push_back(usbtrace::encode(record));
        return *this;
    }

    std::vector<std::string> lines_;
    std::string device_;
    // Set by arrive() alone; a writer on which nothing arrived frames its reads without status
    // bytes.
    bool ftdi_ = false;
    double ms_ = 0;
};

// A row of the summary's commands or failures as it lays them out.
std::string commandRow(const std::string& lines, double ms, const std::string& text)
{
    char head[64];
    // Rows are searched for as substrings of a line, so widths and spaces must match the tool's
    // layout exactly. Times are given in milliseconds and shown in seconds: 9 becomes "0.009".
    std::snprintf(head, sizeof head, "    %-15s %8.3f s  ", lines.c_str(), ms / 1000);
    return head + text;
}

// Counterpart of commandRow for the list of failures, where a row names the single line on which
// the failure showed, not the range of the command.
std::string problemRow(int line, double ms, const std::string& text)
{
    char head[64];
    std::snprintf(head, sizeof head, "  line %-9d %8.3f s  ", line, ms / 1000);
    return head + text;
}

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The first line of the output that holds `part`, or empty.
std::string lineWith(const std::string& text, const std::string& part)
{
    // Because the text is split into lines first, a `part` spread over two lines is not found. An
    // empty result is how the tests below tell that something was not said.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (contains(line, part))
            return line;
    return {};
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// A trace that does not parse fails the test here with the parser's message, and an empty trace is
// returned. EXPECT is used because ASSERT returns without a value and does not compile in a
// function that has to return one.
usbtrace::Trace parsed(const std::string& text)
{
    std::string error;
    std::optional<usbtrace::Trace> trace = usbtrace::parseTrace(text, error);
    EXPECT_TRUE(trace) << error;
    return trace.value_or(usbtrace::Trace{});
}

class ProbesTrace : public ProbesToolTest {
protected:
    // A trace of a granite probe as an installation writes it: the firmware read, the
    // connect that sends it off the bus to restart into its loader, and the rest under
    // the device number it comes back with, which no arrival names.
    static TraceWriter graniteInstallation(const Bytes& image, std::size_t chunk)
    {
        TraceWriter w;
        w.header()
            .arrive("3-2", 16, "0412ABCD")
            .command(frame(LoaderCommand::getInfo), info(2, 13, "Build: 20100917-0986"))
            .command(frame(LoaderCommand::connect), status(LoaderCommand::connect, loaderStatusBusy))
            .out(frame(LoaderCommand::connect), "not submitted: LIBUSB_ERROR_NO_DEVICE")
            .on("3-3")
            .command(frame(LoaderCommand::connect), status(LoaderCommand::connect))
            .install(image, rowOf(16).loadAddress, chunk)
            .command(frame(LoaderCommand::disconnect), status(LoaderCommand::disconnect));
        return w;
    }

    Result summary(const TraceWriter& trace)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the tool is started to read it.
        std::ofstream(path("trace.jsonl"), std::ios::binary) << trace.text();
        return run({"trace", "summary", path("trace.jsonl").string()});
    }
};

// Table-driven: each case writes a small trace and lists phrases the summary must hold on one line
// and phrases it must not hold anywhere.
TEST_F(ProbesTrace, SummaryDecodesEachProbesCommandsAndRepliesAndSaysWhereItFailed)
{
    // Two chunks of 256 bytes are enough to see commands folded into one "x2" row while the line
    // numbers stay easy to count by hand.
    const Bytes granite = slice(imageOf(16), 0, 512);
    const std::uint32_t load = rowOf(16).loadAddress; // 0x00006000
    const Bytes basalt = slice(imageOf(3), 0, 256);
    const std::uint32_t basaltLoad = rowOf(3).loadAddress; // 0x00002000
    struct Case {
        const char* name;
        TraceWriter trace;
        std::vector<std::string> said;    // each on a line of the summary
        std::vector<std::string> unsaid;  // nowhere
    };
    // The verify's reply in two transfers, with a packet of status bytes alone between.
    const Bytes crc = crcOf(basalt);
    const Case cases[] = {
        {"a whole installation, restarted into the loader",
         graniteInstallation(granite, 256),
         {"written by quorvane-probes 1.0.0, format version 2",
          "0412ABCD: Quorvane Granite, product id 16, manufacturer \"Quorvane\"",
          "3-2 on port 1: arrived at 0.001 s (line 2); gone from the bus at 0.006 s (line 7), to restart into its "
          "loader",
          "3-3: not announced in the trace, taken for 0412ABCD",
          "re-enumerated once",
          "get info -> loader 1.4, firmware 2.13 \"Build: 20100917-0986\"",
          "connect -> busy",
          commandRow("line 7", 6, "a bulk OUT of 5 bytes on endpoint 0x02: not submitted: LIBUSB_ERROR_NO_DEVICE"),
          commandRow("lines 10-13", 9, "erase memory x2 at 0x00006000-0x00006200, 512 bytes -> all ok (3.0 ms)"),
          "write memory x2 at 0x00006000-0x00006200, 512 bytes -> all ok",
          "verify memory x2 at 0x00006000-0x00006200, 512 bytes -> all ok, every CRC as written",
          "disconnect -> ok",
          "nothing failed",
          "last: line 25 at 0.024 s, 0412ABCD on 3-3: a bulk IN of 64 bytes on endpoint 0x81, completed: the reply "
          "to disconnect, ok",
          "Not listed: nothing"},
         {"did not come back"}},
        {"an FTDI probe answering busy, then ok",
         TraceWriter()
             .header()
             .arrive("3-2", 3, "B3000001")
             .command(frame(LoaderCommand::getInfo), info(0, 0, "", true))
             .vendor(0, 1).vendor(0, 2)
             .command(frame(LoaderCommand::connect), status(LoaderCommand::connect, loaderStatusBusy))
             .vendor(0, 1).vendor(0, 2)
             .command(frame(LoaderCommand::connect), status(LoaderCommand::connect, loaderStatusBusy))
             .vendor(0, 1).vendor(0, 2)
             .command(frame(LoaderCommand::connect), status(LoaderCommand::connect))
             .command(frame(LoaderCommand::disconnect), status(LoaderCommand::disconnect)),
         {"B3000001: Quorvane Basalt, product id 3", "get info -> loader 1.4, no firmware",
          commandRow("lines 7-8", 6, "connect -> busy"), commandRow("lines 11-12", 10, "connect -> busy"),
          commandRow("lines 15-16", 14, "connect -> ok"), "nothing failed", "Not listed: 6 vendor requests"},
         {"re-enumerated", "gone"}},
        {"an FTDI probe's replies split across packets and transfers",
         TraceWriter()
             .header()
             .arrive("3-2", 3, "B3000001")
             .command(frame(LoaderCommand::getInfo), info(2, 15, "Build: 20110322-1178")) // 64 + 17 bytes
             .out(frame(LoaderCommand::writeMemory, basaltLoad, 256)).out(basalt)
             .reply(status(LoaderCommand::writeMemory))
             .out(frame(LoaderCommand::verifyMemory, basaltLoad, 256))
             .in({0x31, 0x60, crc[0], crc[1]})
             .in({0x31, 0x60})
             .in({0x31, 0x60, crc[2], crc[3], crc[4], crc[5]}),
         {"get info -> loader 1.4, firmware 2.15 \"Build: 20110322-1178\"",
          "write memory at 0x00002000, 256 bytes -> ok",
          commandRow("lines 8-11", 7,
                     "verify memory at 0x00002000, 256 bytes -> ok, CRC " + hex32(loaderCrc32(basalt.data(), 256)) +
                         " as written (3.0 ms)"),
          "nothing failed", "Not listed: 1 idle read (reads that found nothing)"},
         {"cut short", "nothing read"}},
        {"a probe that left the bus in the middle of a write",
         TraceWriter()
             .header()
             .arrive("3-2", 16, "0412ABCD")
             .command(frame(LoaderCommand::connect), status(LoaderCommand::connect))
             .command(frame(LoaderCommand::eraseMemory, load, 512), status(LoaderCommand::eraseMemory))
             .out(frame(LoaderCommand::writeMemory, load, 256))
             .out(slice(granite, 0, 256), "no_device", 100),
         {"gone from the bus at 0.007 s (line 8)",
          "write memory at 0x00006000, 256 bytes -> the probe left the bus after 100 of 256 bytes of data",
          problemRow(8, 7, "0412ABCD on 3-2 left the bus during write memory at 0x00006000, 256 bytes (line 7), 100 "
                           "bytes of its data sent, and did not come back"),
          "last: line 8 at 0.007 s, 0412ABCD on 3-2: a bulk OUT of 256 bytes on endpoint 0x02, no_device: data of "
          "write memory at 0x00006000, 256 bytes"},
         {"nothing failed", "restart"}},
        {"a command the loader failed",
         TraceWriter()
             .header()
             .arrive("3-2", 16, "0412ABCD")
             .command(frame(LoaderCommand::connect), status(LoaderCommand::connect))
             .command(frame(LoaderCommand::eraseMemory, load, 512), status(LoaderCommand::eraseMemory, 0)),
         {"erase memory at 0x00006000, 512 bytes -> failed",
          problemRow(6, 5, "0412ABCD on 3-2: erase memory at 0x00006000, 512 bytes (line 5) -> failed")},
         {"nothing failed", "no disconnect"}},
        {"replies whose tag does not fit, one after another",
         TraceWriter()
             .header()
             .arrive("3-2", 16, "0412ABCD")
             .command(frame(LoaderCommand::verifyMemory, load, 256), verified(0, 0x01))
             .command(frame(LoaderCommand::verifyMemory, load + 256, 256), verified(0, 0x01))
             .command(frame(LoaderCommand::disconnect), status(LoaderCommand::disconnect)),
         {"verify memory x2 at 0x00006000-0x00006200, 512 bytes -> 2 not ok, the first at line 3: tag 0x01 does not "
          "fit verify memory (0xf8)",
          problemRow(4, 3, "0412ABCD on 3-2: verify memory at 0x00006000, 256 bytes (line 3) -> tag 0x01 does not fit "
                           "verify memory (0xf8); and 1 more like it, up to line 6")},
         {"nothing failed"}},
        {"bytes after a reply that nothing read, dropped by the FTDI link's purge",
         TraceWriter()
             .header()
             .arrive("3-2", 5, "S5000001")
             .command(frame(LoaderCommand::disconnect), {0xFD, 0x01, 0xAA, 0xBB, 0xCC})
             .vendor(0, 1),
         {"disconnect -> ok", commandRow("line 5", 4, "3 bytes received that nothing read, dropped by a purge")},
         {"nothing failed"}},
        {"a reply cut short, read after read finding nothing until the trace ends",
         TraceWriter()
             .header()
             .arrive("3-2", 16, "0412ABCD")
             .out(frame(LoaderCommand::getInfo))
             .in(slice(info(2, 13, "x"), 0, 30))
             .in({}, "cancelled")
             .in({}, "cancelled"),
         {"get info -> reply cut short: 30 of 77 bytes, and the trace ends",
          "Not listed: 2 idle reads (reads that found nothing)"},
         {"nothing failed"}},
        {"a stall, and a trace from before devices were recorded",
         TraceWriter().on("3-2").out(frame(LoaderCommand::getInfo)).in({}, "stall"),
         {"no first line: written before traces named their program and recorded the probes",
          "3-2: not announced in the trace; first seen at 0.001 s (line 1)",
          problemRow(2, 2, "device 3-2: a bulk IN of 64 bytes on endpoint 0x81: stall, waiting for the reply to get "
                           "info")},
         {"nothing failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = summary(c.trace);
        // Exit status 0 holds for the traces of failed commands as well: it tells that the trace
        // was read and summarised, not that the recorded run went well.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no bench is read, no probe is reached";
        for (const std::string& said : c.said)
            EXPECT_NE(lineWith(r.out, said), "") << said << "\n" << r.out;
        // Searched for in the whole output, not line by line, so an unwanted phrase is caught
        // wherever it turns up.
        for (const std::string& unsaid : c.unsaid)
            EXPECT_FALSE(contains(r.out, unsaid)) << unsaid << "\n" << r.out;
    }
}

// Exit status 1 goes with a file that cannot be used, 2 with a command line that is wrong in
// itself. The last two cases name the broken trace and still expect 2: the misplaced option is
// reported, not the trace's bad line.
TEST_F(ProbesTrace, AnUnreadableTraceOrAMistakeOnTheCommandLineIsOneLineOnStandardError)
{
    TraceWriter w;
    w.header().arrive("3-2", 16, "0412ABCD").raw(R"({"time_ms":3,"device":"3-2","transfer":"bulk"})");
    std::ofstream(path("broken.jsonl")) << w.text();
    const std::string broken = path("broken.jsonl").string();
    const std::string missing = path("missing.jsonl").string();
    const std::string folder = path("folder.jsonl").string();
    // A directory exists under the name given, so this case differs from the missing file and has
    // a message of its own.
    fs::create_directory(folder);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;
    };
    const Case cases[] = {
        {{"trace", "summary", broken}, 1, broken + ": line 3: missing \"duration_ms\""},
        {{"trace", "strip", broken, path("out.jsonl").string()}, 1, broken + ": line 3: missing \"duration_ms\""},
        {{"trace", "summary", missing}, 1, "cannot open " + missing},
        {{"trace", "summary", folder}, 1, folder + ": not a regular file"},
        {{"trace"}, 2, "trace needs an action: summary or strip"},
        {{"trace", "show", broken}, 2, "unknown trace action 'show'"},
        {{"trace", "summary"}, 2, "trace summary takes one trace file"},
        {{"trace", "strip", broken}, 2, "trace strip takes a trace file and the file to write"},
        {{"trace", "summary", broken, "--image=x.bin"}, 2, "--image goes with install, watch and trace strip only"},
        {{"trace", "summary", broken, "--force"}, 2, "trace takes no option but --image"},
    };
    for (const Case& c : cases) {
        // A bare "trace" has no second argument to show, so the trace falls back to the command's
        // name.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        const Result r = run(c.args);
        expectOneLineError(r, c.code, c.error);
        EXPECT_EQ(r.out, "");
    }
    // The strip of the broken trace named this file as its output; a trace that fails to parse
    // must not leave even an empty copy behind.
    EXPECT_FALSE(fs::exists(path("out.jsonl")));

    // A summary that could not be written all is not passed off as written.
    std::ofstream(path("whole.jsonl")) << graniteInstallation(slice(imageOf(16), 0, 256), 256).text();
    // On Linux /dev/full opens normally and fails every write with "no space left", which makes
    // the tool's output fail without filling a real disk.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // The descriptor takes the place of the usual output file, so the failure can show on standard
    // error alone, where finish() picks it up.
    const pid_t pid = start({"trace", "summary", path("whole.jsonl").string()}, std::nullopt, "", full);
    close(full);
    expectOneLineError(finish(pid), 1, "cannot write the summary of " + path("whole.jsonl").string());
}

TEST_F(ProbesTrace, StripTakesTheImageOutAndTheImageGivesTheTraceBackLineForLine)
{
    // A whole installation in 8 KiB chunks, one of them with ten bytes of its own in
    // front of its run of the image, and a blank line that must keep the numbers after it.
    Bytes image = imageOf(16);
    const Bytes changed = [&] {
        Bytes data = image;
        // Offset 8192 is where the second 8 KiB chunk begins, so the altered bytes open that
        // chunk's transfer and the rest of it, 8192 - 10 = 8182 bytes, still matches the image
        // from offset 8202.
        std::fill_n(data.begin() + 8192, 10, std::uint8_t{0xEE});
        return data;
    }();
    TraceWriter w = graniteInstallation(changed, 8192);
    // The installation takes 9 + 43 * 7 + 2 = 312 lines, the blank one is 313 and this command is
    // 314-315. The checks at the end of the test rely on these numbers.
    w.blank().command(frame(LoaderCommand::getInfo), info(2, 14, "Build: 20100917-0986"));
    const std::string text = w.text();
    std::ofstream(path("trace.jsonl"), std::ios::binary) << text;

    const Result r = run({"trace", "strip", path("trace.jsonl").string(), path("stripped.jsonl").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string stripped = read("stripped.jsonl");
    // The report goes to standard error and standard output stays empty. Ten bytes fewer than the
    // image are counted because the altered ones stay in the trace as they are.
    EXPECT_EQ(r.err, path("trace.jsonl").string() + ": " + std::to_string(text.size()) + " bytes; " +
                         path("stripped.jsonl").string() + ": " + std::to_string(stripped.size()) +
                         " bytes, without " + std::to_string(image.size() - 10) +
                         " bytes of the built-in image of Quorvane Granite in 43 transfers\n");
    EXPECT_LT(stripped.size(), text.size() / 5);
    // Masking with perms::all drops the set-id and sticky bits, so the comparison is about read,
    // write and execute alone: the owner may read and write, nobody else anything.
    EXPECT_EQ(fs::status(path("stripped.jsonl")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "a trace holds serial numbers";

    const usbtrace::Trace before = parsed(text);
    const usbtrace::Trace after = parsed(stripped);
    // An ASSERT, since the loop below indexes `after` by the positions of `before`. The one line
    // more is the record that names the image.
    ASSERT_EQ(after.lines.size(), before.lines.size() + 1);
    const auto* named = std::get_if<usbtrace::Image>(&after.lines.back().record);
    ASSERT_TRUE(named) << "the image is named on the last line";
    // The image's line is number 316, one past the 315 written, which shows that the blank line
    // was copied too.
    EXPECT_EQ(after.lines.back().number, w.lines() + 1);
    // The hash is that of the unaltered image, not of the data the trace wrote: it names the image
    // to put back, and the ten odd bytes travel in the trace itself.
    EXPECT_EQ(named->sha256, sha256Hex(image.data(), image.size()));
    EXPECT_EQ(named->size, image.size());
    int spans = 0;
    for (std::size_t i = 0; i < before.lines.size(); ++i) {
        SCOPED_TRACE(before.lines[i].number);
        EXPECT_EQ(after.lines[i].number, before.lines[i].number);
        const auto* original = std::get_if<usbtrace::Transfer>(&before.lines[i].record);
        const auto* copy = std::get_if<usbtrace::Transfer>(&after.lines[i].record);
        // Both lines must be transfers or neither may be; past this point `copy` can be used
        // wherever `original` is not null.
        ASSERT_EQ(!original, !copy);
        if (!original) {
            // Records other than transfers carry no image bytes, so their encoded lines have to be
            // identical.
            EXPECT_EQ(usbtrace::encode(after.lines[i].record), usbtrace::encode(before.lines[i].record));
            continue;
        }
        // The round trip itself: the bytes kept in the copy together with the image's span must
        // equal the transfer as first recorded. For a transfer without a span it shows that
        // nothing was lost.
        EXPECT_EQ(usbtrace::fullBytes(*copy, image), original->bytes);
        if (!copy->image)
            continue;
        ++spans;
        // Every span taken out is at least 64 bytes long; the shortest chunk here, the last one
        // with 5904 bytes, is far above that.
        EXPECT_GE(copy->image->length, 64u);
        // Finds the altered chunk by its first byte. Its span starts 10 bytes into the transfer,
        // at 8192 + 10 = 8202 in the image.
        if (usbtrace::fullBytes(*copy, image)[0] == 0xEE) {
            EXPECT_EQ(copy->image->at, 10u);
            EXPECT_EQ(copy->image->offset, 8202u);
            EXPECT_EQ(copy->image->length, 8182u);
        }
    }
    // One span for each of the 43 write transfers: commands and replies are too short to hold one.
    EXPECT_EQ(spans, 43);

    // The stripped copy reads as the trace did, its built-in image standing in for the
    // bytes it left out.
    const Result summary = run({"trace", "summary", path("stripped.jsonl").string()});
    EXPECT_EQ(summary.code, 0) << summary.err;
    EXPECT_NE(lineWith(summary.out, "stripped: the bytes of the image with SHA-256 " + named->sha256), "");
    // The range ends at 0x6000 + 349968 = 0x5b710, so the full length of each write is counted,
    // including the bytes no longer in the file.
    EXPECT_NE(lineWith(summary.out, "write memory x43 at 0x00006000-0x0005b710, 349968 bytes -> all ok"), "")
        << summary.out;
    // A CRC can be compared only with the written bytes at hand, so this line shows that the
    // summary put the image back before checking.
    EXPECT_NE(lineWith(summary.out, "every CRC as written"), "") << summary.out;
    // 312 lines of installation, the blank one, two for get info and the image's own make 316.
    EXPECT_NE(lineWith(summary.out, "Trace " + path("stripped.jsonl").string() + ": 316 lines"), "") << summary.out;
    EXPECT_TRUE(contains(lineWith(summary.out, "lines 314-315"), "get info -> loader 1.4, firmware 2.14"))
        << "the numbers after the blank line: " << summary.out;
}

TEST_F(ProbesTrace, StripUsesTheImageTheWritesCarryAndRefusesATraceWithNothingToTakeOut)
{
    // Two variants in one trace: the image chosen is the one its writes carry most of.
    const Bytes granite = imageOf(16), basalt = imageOf(3);
    // Granite data fills two writes, 16384 bytes, and Basalt data one of 8192, so the choice
    // between the two images is clear.
    TraceWriter two;
    two.header()
        .arrive("3-2", 16, "0412ABCD")
        .out(frame(LoaderCommand::writeMemory, 0x6000, 8192)).out(slice(granite, 0, 8192))
        .reply(status(LoaderCommand::writeMemory))
        .out(frame(LoaderCommand::writeMemory, 0x8000, 8192)).out(slice(granite, 8192, 8192))
        .reply(status(LoaderCommand::writeMemory))
        .arrive("3-4", 3, "B3000001")
        .out(frame(LoaderCommand::writeMemory, 0x2000, 8192)).out(slice(basalt, 16384, 8192))
        .reply(status(LoaderCommand::writeMemory));
    std::ofstream(path("two.jsonl")) << two.text();
    // Copies the hash into a string before returning, because `image` points into the local trace,
    // which is gone afterwards.
    const auto imageLine = [this](const std::string& file) {
        const usbtrace::Trace trace = parsed(read(file));
        const usbtrace::Image* image = trace.image();
        return image ? image->sha256 : std::string("(none)");
    };
    Result r = run({"trace", "strip", path("two.jsonl").string(), path("out.jsonl").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // Two lines are expected: one telling which image was chosen and why, and the usual report of
    // what was taken out.
    EXPECT_EQ(count(r.err, "\n"), 2u) << r.err;
    EXPECT_TRUE(contains(r.err, "the trace's writes carry ")) << r.err;
    EXPECT_TRUE(contains(r.err, " bytes of the built-in image of Quorvane Granite, more than of any other")) << r.err;
    EXPECT_EQ(imageLine("out.jsonl"), sha256Hex(granite.data(), granite.size()));

    // --image names the one to use, as install --image takes it.
    write("basalt.bin", basalt);
    // Basalt is the image the trace carries less of, so this run shows that a named image
    // overrides the choice by amount.
    r = run({"trace", "strip", "--image", path("basalt.bin").string(), path("two.jsonl").string(),
             path("out.jsonl").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "of the image file " + path("basalt.bin").string())) << r.err;
    const usbtrace::Trace withBasalt = parsed(read("out.jsonl"));
    EXPECT_EQ(imageLine("out.jsonl"), sha256Hex(basalt.data(), basalt.size()));
    const auto* data = std::get_if<usbtrace::Transfer>(&withBasalt.lines[10].record);
    ASSERT_TRUE(data && data->image);
    // The data was written at 0x2000, the start of the Basalt load range, yet it came from offset
    // 16384 of the image. The span is thus located by content, not by the address in the command.
    EXPECT_EQ(data->image->offset, 16384u);
    EXPECT_EQ(data->image->length, 8192u);

    // Nothing to take out: OUT is not written.
    TraceWriter readOnly;
    readOnly.header().arrive("3-2", 16, "0412ABCD").command(frame(LoaderCommand::getInfo), info(2, 13, "x"));
    std::ofstream(path("read-only.jsonl")) << readOnly.text();
    // Bytes that form no firmware image. Its case below expects the file's name in the error and
    // leaves the reason open.
    write("garbage.bin", Bytes(512, 0x5A));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string out = path("never.jsonl").string();
    // The first case needs out.jsonl as the runs above left it, already stripped, so these cases
    // must come after them. The last one gives --image behind the file names and with an equals
    // sign, where the run above put it in front as two arguments.
    const Case cases[] = {
        {{path("out.jsonl").string(), out}, path("out.jsonl").string() + " is stripped already"},
        {{path("read-only.jsonl").string(), out},
         "no write in " + path("read-only.jsonl").string() + " carries the built-in image of Quorvane Granite"},
        {{path("two.jsonl").string(), out, "--image=" + path("garbage.bin").string()}, path("garbage.bin").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args{"trace", "strip"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectOneLineError(run(args), 1, c.error);
        // Checked after each case, since all of them name the same output and a file left by one
        // would otherwise be blamed on another.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ProbesTrace, ReadingATraceStartsNoUsbOfItsOwnSoTheTraceItReadsIsLeftAlone)
{
    // The shell still names the trace for the program's own transfers: a summary must
    // not begin a new trace over the one it is asked to read.
    const std::string text = graniteInstallation(slice(imageOf(16), 0, 256), 256).text();
    std::ofstream(path("trace.jsonl"), std::ios::binary) << text;
    // The environment is built by hand: everything inherited except the program's own variables,
    // so that no setting of the surrounding test run takes part, and then the trace file alone.
    // The 9 is the length of the prefix compared.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVANE_", 9) != 0)
            env.emplace_back(*e);
    env.push_back("QUORVANE_USB_TRACE=" + path("trace.jsonl").string());
    std::vector<std::string> argv{QUORVANE_PROBES_PROGRAM, "trace", "summary", path("trace.jsonl").string()};
    // The pointers lead into the strings, which must stay unchanged until the process is started.
    // posix_spawn reads both lists up to a null pointer, so one is added at the end.
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& t : texts)
            result.push_back(t.data());
        result.push_back(nullptr);
        return result;
    };
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Output and errors go to the files named "out" and "err", where finish() looks for them
    // below.
    posix_spawn_file_actions_addopen(&files, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so 0 means started. It does not search PATH.
    // Both temporary pointer lists live until the call is over.
    ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &files, nullptr, pointers(argv).data(), pointers(env).data()), 0);
    posix_spawn_file_actions_destroy(&files);
    const Result r = finish(pid);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The disconnect is the last command of the trace, so finding it shows that the file was read
    // to its end and not emptied first.
    EXPECT_NE(lineWith(r.out, "disconnect -> ok"), "") << r.out;
    // The point of the test: the file named for tracing holds exactly the bytes it held before the
    // run.
    EXPECT_EQ(read("trace.jsonl"), text);
}

} // namespace
