// Writing and reading the transfer trace's lines.
#include "trace/UsbTraceFormat.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/HexText.h"

namespace usbtrace {

namespace {

using nlohmann::json;

// Bytes one line may carry: what a transfer the program makes can move, with room.
constexpr std::int64_t mostBytes = 1 << 20;

// Three decimals keep a time to the microsecond: 0.5124 becomes 0.512. The largest time timeField
// accepts, 1e12, takes 17 characters, so it fits the buffer; snprintf would cut a longer text
// short instead of writing past the end.
std::string milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The mask keeps the result to four digits, so the six characters and the closing zero fit the
// buffer. The text comes back without quotes, which the caller adds.
std::string hexWord(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// Texts in a trace are ours or a device's strings: quoted as JSON has them, so a
// device's string can never end the object or the line early.
std::string quoted(const std::string& text)
{
    // The indent of -1 keeps the text on one line, and a line break inside it is written as an
    // escape. With the replace handler, bytes that are not valid UTF-8 become the replacement
    // character; the default handler would throw and the record would be lost.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encodeHeader(const Header& header)
{
    // The version written is the record's own, not formatVersion, so a trace that was read and is
    // written again keeps the version it came with.
    return "{\"trace\":\"" + std::string(formatName) + "\",\"version\":" + std::to_string(header.version) +
           ",\"program\":" + quoted(header.program) + ",\"program_version\":" + quoted(header.programVersion) + "}";
}

std::string encodeDevice(const Device& device)
{
    std::string line = "{\"time_ms\":" + milliseconds(device.timeMs) + ",\"device\":" + quoted(device.device) +
                       ",\"event\":\"" + (device.event == Device::Event::arrived ? "arrived" : "left") + "\"";
    // A departure carries only the time, the device and the event. readDevice stops at the same
    // point, so the two must change together.
    if (device.event == Device::Event::left)
        return line + "}";
    // A string the device does not have is written as null and stays distinct from an empty one,
    // which is written as "". optionalText turns null back into nothing.
    const auto optional = [](const std::optional<std::string>& text) { return text ? quoted(*text) : "null"; };
    line += ",\"vendor_id\":\"" + hexWord(device.vendorId) + "\",\"product_id\":\"" + hexWord(device.productId) +
            "\",\"serial\":" + optional(device.serial) + ",\"manufacturer\":" + optional(device.manufacturer) +
            ",\"product\":" + optional(device.product) + ",\"port_path\":" + quoted(device.portPath) +
            ",\"descriptors\":\"" + hextext::encode(device.descriptors) + "\"}";
    return line;
}

// Setup packets hold their 16-bit fields low byte first: 0x34 followed by 0x12 gives 0x1234,
// written as 4660. The field starts at 2, 4 or 6; at must not exceed 6, since the byte after it is
// read too.
unsigned word(const std::array<std::uint8_t, 8>& setup, std::size_t at)
{
    return static_cast<unsigned>(setup[at] | setup[at + 1] << 8);
}

std::string encodeTransfer(const Transfer& entry)
{
    std::string line = "{\"time_ms\":" + milliseconds(entry.timeMs) + ",\"device\":" + quoted(entry.device) +
                       ",\"transfer\":\"" + (entry.control ? "control" : "bulk") + "\",\"direction\":\"" +
                       (entry.in ? "in" : "out") + "\"";
    // A control transfer is written with its request and no endpoint, a bulk one with its endpoint
    // and no request. readTransfer demands the same key for each kind.
    if (entry.control) {
        line += ",\"request\":{\"bmRequestType\":\"" + hexByte(entry.setup[0]) +
                "\",\"bRequest\":" + std::to_string(entry.setup[1]) + ",\"wValue\":" +
                std::to_string(word(entry.setup, 2)) + ",\"wIndex\":" + std::to_string(word(entry.setup, 4)) +
                ",\"wLength\":" + std::to_string(word(entry.setup, 6)) + "}";
    } else {
        line += ",\"endpoint\":\"" + hexByte(entry.endpoint) + "\"";
    }
    // In a transfer whose image part was taken out, the hex holds fewer bytes than "actual" says;
    // the image's length makes up the difference, and readTransfer checks that sum.
    line += ",\"length\":" + std::to_string(entry.length) + ",\"result\":" + quoted(entry.result) +
            ",\"actual\":" + std::to_string(entry.actual) + ",\"duration_ms\":" + milliseconds(entry.durationMs) +
            ",\"bytes\":\"" + hextext::encode(entry.bytes) + "\"";
    if (entry.image)
        line += ",\"image\":{\"at\":" + std::to_string(entry.image->at) + ",\"offset\":" +
                std::to_string(entry.image->offset) + ",\"length\":" + std::to_string(entry.image->length) + "}";
    // The key is left out when there are no ranges. Two ranges, 4 bytes from 4 and 2 bytes from
    // 12, are written as [[4,4],[12,2]].
    if (!entry.free.empty()) {
        line += ",\"free\":[";
        for (std::size_t i = 0; i < entry.free.size(); ++i)
            line += std::string(i ? "," : "") + "[" + std::to_string(entry.free[i].from) + "," +
                    std::to_string(entry.free[i].length) + "]";
        line += "]";
    }
    return line + "}";
}

std::string encodeImage(const Image& image)
{
    return "{\"event\":\"image\",\"sha256\":" + quoted(image.sha256) + ",\"size\":" + std::to_string(image.size) + "}";
}

// --- Reading -------------------------------------------------------------------------

struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves the reader at whatever depth the problem was found; parseLine catches the exception and
// turns it into its error text. Because this does not return, a caller may use the value it has
// just checked without an else branch.
[[noreturn]] void fail(const std::string& problem)
{
    throw LineError(problem);
}

// The reference points into the parsed object, so it holds only as long as that object does.
// parseLine keeps the whole object alive until the record is built.
const json& field(const json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        fail(std::string("missing \"") + key + "\"");
    return *found;
}

// Both bounds are inclusive, and high must not be negative because it is converted to unsigned
// below. The key serves only to name the value in an error.
std::int64_t integer(const json& value, const char* key, std::int64_t low, std::int64_t high)
{
    // The test is on how the number was written, not on its value: 5 passes, while 5.0 and 5e0 are
    // parsed as floating point and refused.
    if (!value.is_number_integer())
        fail(std::string("expected a whole number in \"") + key + "\"");
    // This comparison has to come before the conversion to a signed number. 18446744073709551615
    // would turn into -1 there, and a negative low bound could then let it through.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
        fail(std::string("\"") + key + "\" is out of range");
    const std::int64_t number = value.get<std::int64_t>();
    if (number < low || number > high)
        fail(std::string("\"") + key + "\" is out of range");
    return number;
}

std::int64_t integerField(const json& object, const char* key, std::int64_t low, std::int64_t high)
{
    return integer(field(object, key), key, low, high);
}

double timeField(const json& object, const char* key)
{
    const json& value = field(object, key);
    if (!value.is_number())
        fail(std::string("expected a number in \"") + key + "\"");
    const double number = value.get<double>();
    // The finite test is needed beside the bounds because NaN compares false with both of them and
    // would pass.
    if (!std::isfinite(number) || number < 0 || number > 1e12)
        fail(std::string("\"") + key + "\" is out of range");
    return number;
}

std::string text(const json& object, const char* key)
{
    const json& value = field(object, key);
    if (!value.is_string())
        fail(std::string("expected a text in \"") + key + "\"");
    return value.get<std::string>();
}

// A missing key and a null both mean nothing, so only a value of another type, such as a number,
// is an error.
std::optional<std::string> optionalText(const json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        fail(std::string("expected a text or null in \"") + key + "\"");
    return found->get<std::string>();
}

// "0x3a7c": ids and endpoints are written in hexadecimal, as USB documents them.
unsigned hexField(const json& object, const char* key, unsigned high)
{
    const std::string value = text(object, key);
    // The length is tested first, which makes the two index reads valid. It allows one to four
    // digits, so the number built below is at most 0xFFFF and cannot overflow.
    if (value.size() < 3 || value.size() > 6 || value[0] != '0' || value[1] != 'x')
        fail(std::string("expected \"0x\" and hexadecimal digits in \"") + key + "\"");
    unsigned number = 0;
    for (std::size_t i = 2; i < value.size(); ++i) {
        const int digit = hextext::digitValue(value[i]);
        if (digit < 0)
            fail(std::string("expected \"0x\" and hexadecimal digits in \"") + key + "\"");
        // Each digit shifts the earlier ones up by four bits: 0x3a7c passes through 3, 58 and 935
        // to 14972.
        number = number * 16 + static_cast<unsigned>(digit);
    }
    // The length test alone does not keep a value to one byte: 0x100 gets this far and is refused
    // where high is 0xFF.
    if (number > high)
        fail(std::string("\"") + key + "\" is out of range");
    return number;
}

std::vector<std::uint8_t> hexBytes(const json& object, const char* key)
{
    const std::string value = text(object, key);
    // Two digits make a byte, so the limit is 2097152 digits for 1 MiB. It is checked before
    // decoding, so that an oversized text is not decoded first.
    if (value.size() > static_cast<std::size_t>(2 * mostBytes))
        fail(std::string("\"") + key + "\" holds too many bytes");
    const auto bytes = hextext::decode(value);
    if (!bytes)
        fail(std::string("expected pairs of lower-case hexadecimal digits in \"") + key + "\"");
    return *bytes;
}

Header readHeader(const json& object)
{
    if (text(object, "trace") != formatName)
        fail(std::string("not a trace of ours (\"trace\" is not \"") + formatName + "\")");
    Header header;
    // The upper bound is the largest int, so the cast loses nothing and a version from a later
    // program reaches the clearer message below instead of "out of range".
    header.version = static_cast<int>(integerField(object, "version", 1, std::numeric_limits<int>::max()));
    if (header.version > formatVersion)
        fail("written in format version " + std::to_string(header.version) + "; this program reads up to " +
             std::to_string(formatVersion));
    header.program = optionalText(object, "program").value_or("");
    header.programVersion = optionalText(object, "program_version").value_or("");
    return header;
}

Device readDevice(const json& object, const std::string& event)
{
    Device device;
    device.timeMs = timeField(object, "time_ms");
    device.device = text(object, "device");
    // The caller passes only "arrived" or "left", so whatever gets past this block is an arrival,
    // which is the event's default. For a departure the arrival fields keep their defaults.
    if (event == "left") {
        device.event = Device::Event::left;
        return device;
    }
    device.vendorId = static_cast<std::uint16_t>(hexField(object, "vendor_id", 0xFFFF));
    device.productId = static_cast<std::uint16_t>(hexField(object, "product_id", 0xFFFF));
    device.serial = optionalText(object, "serial");
    device.manufacturer = optionalText(object, "manufacturer");
    device.product = optionalText(object, "product");
    device.portPath = optionalText(object, "port_path").value_or("");
    device.descriptors = hexBytes(object, "descriptors");
    return device;
}

Image readImage(const json& object)
{
    Image image;
    image.sha256 = text(object, "sha256");
    // The decoding is done only to check the digits; its result is dropped and the hash stays as
    // text.
    if (image.sha256.size() != 64 || !hextext::decode(image.sha256))
        fail("expected 64 lower-case hexadecimal digits in \"sha256\"");
    // An empty image is refused. The upper limit, 64 MiB, is the same one readTransfer sets for an
    // image offset.
    image.size = static_cast<std::size_t>(integerField(object, "size", 1, 64 << 20));
    return image;
}

Transfer readTransfer(const json& object)
{
    Transfer transfer;
    transfer.timeMs = timeField(object, "time_ms");
    transfer.durationMs = timeField(object, "duration_ms");
    transfer.device = text(object, "device");
    const std::string kind = text(object, "transfer");
    if (kind != "bulk" && kind != "control")
        fail("expected \"bulk\" or \"control\" in \"transfer\"");
    transfer.control = kind == "control";
    const std::string direction = text(object, "direction");
    if (direction != "in" && direction != "out")
        fail("expected \"in\" or \"out\" in \"direction\"");
    transfer.in = direction == "in";
    if (transfer.control) {
        const json& request = field(object, "request");
        if (!request.is_object())
            fail("expected an object in \"request\"");
        transfer.setup[0] = static_cast<std::uint8_t>(hexField(request, "bmRequestType", 0xFF));
        transfer.setup[1] = static_cast<std::uint8_t>(integerField(request, "bRequest", 0, 0xFF));
        // The reverse of word(): 4660, which is 0x1234, is stored as 0x34 and then 0x12. The
        // values passed in are at most 0xFFFF, so the shifted part fits one byte.
        const auto put = [&transfer](std::size_t at, std::int64_t value) {
            transfer.setup[at] = static_cast<std::uint8_t>(value & 0xFF);
            transfer.setup[at + 1] = static_cast<std::uint8_t>(value >> 8);
        };
        put(2, integerField(request, "wValue", 0, 0xFFFF));
        put(4, integerField(request, "wIndex", 0, 0xFFFF));
        put(6, integerField(request, "wLength", 0, 0xFFFF));
        // Bit 7 of bmRequestType is set for a transfer towards the host. The direction stands in
        // the line twice, and a line that contradicts itself is refused so that later code may use
        // either.
        if (((transfer.setup[0] & 0x80) != 0) != transfer.in)
            fail("\"direction\" disagrees with bmRequestType");
    } else {
        transfer.endpoint = static_cast<std::uint8_t>(hexField(object, "endpoint", 0xFF));
        // Endpoint addresses use the same bit: 0x81 must say "in" and 0x02 must say "out".
        if (((transfer.endpoint & 0x80) != 0) != transfer.in)
            fail("\"direction\" disagrees with the endpoint's direction bit");
    }
    transfer.length = static_cast<int>(integerField(object, "length", 0, mostBytes));
    transfer.result = text(object, "result");
    if (transfer.result.empty())
        fail("\"result\" is empty");
    // The length just read is the upper bound, so it must be read first. No transfer can have
    // moved more than was asked for or offered.
    transfer.actual = static_cast<int>(integerField(object, "actual", 0, transfer.length));
    transfer.bytes = hexBytes(object, "bytes");
    std::size_t carried = transfer.bytes.size();
    if (const auto image = object.find("image"); image != object.end()) {
        if (!image->is_object())
            fail("expected an object in \"image\"");
        ImageSpan span;
        span.at = static_cast<std::size_t>(integerField(*image, "at", 0, mostBytes));
        span.offset = static_cast<std::size_t>(integerField(*image, "offset", 0, 64 << 20));
        span.length = static_cast<std::size_t>(integerField(*image, "length", 1, mostBytes));
        // A span may start exactly at the end of the bytes, which means the image part came last.
        // fullBytes relies on this check when it splits the bytes at this position.
        if (span.at > transfer.bytes.size())
            fail("\"image\" starts beyond the bytes around it");
        carried += span.length;
        transfer.image = span;
    }
    // What the line holds and what was left out must add up to what was moved: 8 bytes in the line
    // and an image span of 8192 need an "actual" of 8200. Without a span, the bytes alone must
    // match.
    if (carried != static_cast<std::size_t>(transfer.actual))
        fail("\"bytes\" holds " + std::to_string(carried) + " bytes where \"actual\" says " +
             std::to_string(transfer.actual));
    if (const auto free = object.find("free"); free != object.end()) {
        if (!free->is_array() || free->size() > 64)
            fail("expected a list of at most 64 [from, length] pairs in \"free\"");
        for (const json& range : *free) {
            if (!range.is_array() || range.size() != 2)
                fail("expected a list of at most 64 [from, length] pairs in \"free\"");
            FreeRange entry;
            entry.from = static_cast<std::size_t>(integer(range[0], "free", 0, transfer.length));
            entry.length = static_cast<std::size_t>(integer(range[1], "free", 1, transfer.length));
            // In a transfer of 10 bytes, [8,2] ends exactly at the end and passes, while [8,3] is
            // refused. Both numbers are already limited to the transfer's length, so the sum
            // cannot overflow. A transfer of length 0 can have no range, since a range holds at
            // least one byte.
            if (entry.from + entry.length > static_cast<std::size_t>(transfer.length))
                fail("a \"free\" range ends beyond the transfer");
            transfer.free.push_back(entry);
        }
    }
    return transfer;
}

} // namespace

std::string hexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

std::string encode(const Record& record)
{
    // One overload for each kind of record. A kind added to Record without a matching overload
    // here stops the build at std::visit instead of being skipped at run time.
    struct Encoder {
        std::string operator()(const Header& header) const { return encodeHeader(header); }
        std::string operator()(const Device& device) const { return encodeDevice(device); }
        std::string operator()(const Transfer& transfer) const { return encodeTransfer(transfer); }
        std::string operator()(const Image& image) const { return encodeImage(image); }
    };
    return std::visit(Encoder{}, record);
}

// Returns the first image line, or null if there is none. The pointer leads into lines, so adding
// to or moving that vector can leave it dangling; parseTrace takes the one it keeps only after the
// last line is in.
const Image* Trace::image() const
{
    for (const Line& line : lines)
        if (const auto* image = std::get_if<Image>(&line.record))
            return image;
    return nullptr;
}

std::optional<Record> parseLine(std::string_view line, std::string& error)
{
    // Checked before parsing, so an oversized line costs no parsing work.
    if (line.size() > longestLine) {
        error = "longer than " + std::to_string(longestLine) + " bytes";
        return std::nullopt;
    }
    try {
        const json object = json::parse(line);
        if (!object.is_object())
            fail("expected an object");
        // The kind is decided by which key is present, in this order: "trace", then "transfer",
        // then "event". A line with both "transfer" and "event" is thus read as a transfer. Keys
        // the readers do not ask for are ignored.
        if (object.contains("trace"))
            return readHeader(object);
        if (object.contains("transfer"))
            return readTransfer(object);
        if (object.contains("event")) {
            const std::string event = text(object, "event");
            if (event == "arrived" || event == "left")
                return readDevice(object, event);
            if (event == "image")
                return readImage(object);
            fail("unknown \"event\"");
        }
        fail("neither a transfer nor an event");
    } catch (const json::exception& e) {
        // Both handlers only set the error and fall through to the empty result, so neither kind
        // of exception leaves this function. On success the error is left as it was.
        error = std::string("not valid JSON: ") + e.what();
    } catch (const LineError& e) {
        error = e.what();
    }
    return std::nullopt;
}

std::optional<Trace> parseTrace(std::string_view text, std::string& error)
{
    Trace trace;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line break makes find return npos, which min turns into the end of
        // the text. For "a" and "b" parted by one break, the ends are 1 and 3; the next start is
        // then 4, which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // Lines ended with a carriage return and a line feed are read like the others.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines have been counted already, so the numbers in errors still match the file.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        std::string problem;
        std::optional<Record> record = parseLine(line, problem);
        if (!record) {
            error = "line " + std::to_string(number) + ": " + problem;
            return std::nullopt;
        }
        // The first line may be missing, but if present it must be the first record. Blank lines
        // before it do not count.
        if (std::holds_alternative<Header>(*record) && !trace.lines.empty()) {
            error = "line " + std::to_string(number) + ": the trace's first line stands here again";
            return std::nullopt;
        }
        if (std::holds_alternative<Image>(*record) && trace.image()) {
            error = "line " + std::to_string(number) + ": a second image line (a trace leaves out one image)";
            return std::nullopt;
        }
        trace.lines.push_back(Line{number, std::move(*record)});
    }
    // The image's line may stand anywhere (a stripped trace keeps its line numbers by
    // naming the image at its end); every span must lie inside the image it names.
    const Image* image = trace.image();
    // The spans can be checked only after every line is read, because the image's size may come
    // later than the transfers that refer to it.
    for (const Line& line : trace.lines) {
        const auto* transfer = std::get_if<Transfer>(&line.record);
        if (!transfer || !transfer->image)
            continue;
        if (!image) {
            error = "line " + std::to_string(line.number) + ": image bytes left out, and no line names the image";
            return std::nullopt;
        }
        // An offset of 8192 and a length of 8192 need an image of at least 16384 bytes.
        // readTransfer has limited both numbers, so the sum cannot overflow.
        if (transfer->image->offset + transfer->image->length > image->size) {
            error = "line " + std::to_string(line.number) + ": image bytes beyond the image's " +
                    std::to_string(image->size) + " bytes";
            return std::nullopt;
        }
    }
    return trace;
}

std::vector<std::uint8_t> fullBytes(const Transfer& transfer, const std::vector<std::uint8_t>& image)
{
    if (!transfer.image)
        return transfer.bytes;
    const ImageSpan& span = *transfer.image;
    // The result is built from three pieces: the bytes before the span, the image's part, and the
    // remaining bytes. With 10 bytes kept, at 8 and a span of 8192, that is 8 + 8192 + 2 = 8202.
    // The span's at must not exceed the number of bytes kept, which readTransfer ensures for a
    // parsed transfer.
    std::vector<std::uint8_t> bytes(transfer.bytes.begin(), transfer.bytes.begin() + static_cast<std::ptrdiff_t>(span.at));
    // The end is cut to the image given, so an image shorter than the span yields fewer bytes
    // rather than a read beyond it. The test below covers an offset at or past the image's end,
    // where nothing is inserted.
    const std::size_t end = std::min(span.offset + span.length, image.size());
    if (span.offset < end)
        bytes.insert(bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(span.offset),
                     image.begin() + static_cast<std::ptrdiff_t>(end));
    bytes.insert(bytes.end(), transfer.bytes.begin() + static_cast<std::ptrdiff_t>(span.at), transfer.bytes.end());
    return bytes;
}

std::string describe(bool control, bool in, std::uint8_t endpoint, const std::array<std::uint8_t, 8>& setup,
                     int length)
{
    // A control request is told by its type and request bytes alone; in, endpoint and length are
    // not used for it.
    if (control)
        return "a control request " + hexByte(setup[0]) + "/" + hexByte(setup[1]);
    return std::string("a bulk ") + (in ? "IN" : "OUT") + " of " + std::to_string(length) +
           (length == 1 ? " byte" : " bytes") + " on endpoint " + hexByte(endpoint);
}

std::string describe(const Transfer& transfer)
{
    return describe(transfer.control, transfer.in, transfer.endpoint, transfer.setup, transfer.length);
}

} // namespace usbtrace
