// The transfer trace's format: one JSON object per line, written by the libusb
// provider (platform/linux/UsbTrace.h) and read back to summarise a trace, strip it for
// a report and replay it as a simulated probe. Parsing is separate from everything
// else, so a fuzzer can call it alone.
//
// The lines, in the order things happened (transfers when they finished):
//   {"trace":"quorvane-usb","version":2,"program":"quorvane-probes","program_version":"1.0.0"}
//   {"time_ms":0.512,"device":"3-5","event":"arrived","vendor_id":"0x3a7c","product_id":"0x0010",
//    "serial":"0412ABCD","manufacturer":"Quorvane","product":"...","port_path":"1","descriptors":"1201..."}
//   {"time_ms":3.1,"device":"3-5","transfer":"bulk","direction":"out","endpoint":"0x02","length":5,
//    "result":"completed","actual":5,"duration_ms":0.2,"bytes":"0851..."}
//   {"time_ms":4.0,"device":"3-5","transfer":"control","direction":"out","request":{"bmRequestType":"0x40",
//    "bRequest":3,"wValue":0,"wIndex":1,"wLength":0},"length":0,"result":"completed",...}
//   {"time_ms":900.0,"device":"3-5","event":"left"}
// and, in a trace whose image payload was taken out for a report, transfers with
//   ... "bytes":"<what was not the image>","image":{"at":0,"offset":8192,"length":8192} ...
// and one line anywhere (at the end, so that every other line keeps its number) naming
// the image: {"event":"image","sha256":"...","size":350048}
// A transfer line may also name byte ranges of its OUT data that a replay does not
// compare ("free":[[4,4]]), for fields such as a time.
// Traces written before devices were recorded have no first line and no device lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace usbtrace {

inline constexpr int formatVersion = 2;
inline constexpr const char* formatName = "quorvane-usb";

struct Header {
    int version = formatVersion;
    std::string program;
    std::string programVersion;
};

// A device of the maker's coming onto the bus or leaving it, as the program's listing
// saw it. Another maker's device is never recorded.
struct Device {
    enum class Event { arrived, left };
    double timeMs = 0;
    std::string device; // "3-5": bus and device number, new at every arrival
    Event event = Event::arrived;
    // Arrivals only.
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::string portPath;                  // "1.4": the ports from the root hub down
    std::vector<std::uint8_t> descriptors; // the device descriptor, then each configuration's
};

// Bytes [at, at + length) of a transfer's data are the image's [offset, offset + length).
struct ImageSpan {
    std::size_t at = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// A byte range of OUT data that a replay does not compare.
struct FreeRange {
    std::size_t from = 0;
    std::size_t length = 0;
};

struct Transfer {
    double timeMs = 0;     // when it finished, since the trace began
    double durationMs = 0; // since it was submitted
    std::string device;
    bool control = false;  // else bulk
    bool in = false;       // probe to host (controls: the setup packet's direction bit)
    std::uint8_t endpoint = 0;            // bulk
    std::array<std::uint8_t, 8> setup{};  // control: the setup packet as sent
    int length = 0;        // bytes asked for (IN) or offered (OUT); a control's data stage
    std::string result;    // "completed", "stall", "cancelled" ... or "not submitted: <libusb error>"
    int actual = 0;        // bytes moved
    std::vector<std::uint8_t> bytes; // the bytes moved; in a stripped trace, all but the image's
    std::optional<ImageSpan> image;
    std::vector<FreeRange> free;

    std::uint8_t requestType() const { return setup[0]; }
    std::uint8_t request() const { return setup[1]; }
    std::uint16_t value() const { return static_cast<std::uint16_t>(setup[2] | setup[3] << 8); }
    std::uint16_t index() const { return static_cast<std::uint16_t>(setup[4] | setup[5] << 8); }
    std::uint16_t wLength() const { return static_cast<std::uint16_t>(setup[6] | setup[7] << 8); }
};

// The image whose bytes a stripped trace leaves out.
struct Image {
    std::string sha256; // lower-case hex
    std::size_t size = 0;
};

using Record = std::variant<Header, Device, Transfer, Image>;

// One line of JSON, without the line's end.
std::string encode(const Record& record);

struct Line {
    int number = 0; // in the file, from 1
    Record record;
};

struct Trace {
    std::vector<Line> lines;
    // The line that names the stripped image, if the trace is stripped.
    const Image* image() const;
};

// The largest line a trace may hold: a transfer of 1 MiB as hex, with room to spare.
inline constexpr std::size_t longestLine = 4u << 20;

// One line's record; nothing, with the problem in error, for anything else.
std::optional<Record> parseLine(std::string_view line, std::string& error);
// A whole trace. Empty lines are skipped. On failure the error names the line:
// "line 12: expected a number in "actual"".
std::optional<Trace> parseTrace(std::string_view text, std::string& error);

// What a transfer moved as the program saw it: a stripped trace's bytes with the image's
// put back in. The image must be the one the trace names; the caller has checked.
std::vector<std::uint8_t> fullBytes(const Transfer& transfer, const std::vector<std::uint8_t>& image);

// How a transfer or a request reads in a sentence: "a bulk OUT of 8200 bytes on endpoint
// 0x02", "a control request 0x41/0x03".
std::string describe(bool control, bool in, std::uint8_t endpoint, const std::array<std::uint8_t, 8>& setup,
                     int length);
std::string describe(const Transfer& transfer);

std::string hexByte(unsigned value);

} // namespace usbtrace
