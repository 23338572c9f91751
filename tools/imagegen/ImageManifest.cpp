// Manifest parsing and release-note preparation for the image generator.
#include "ImageManifest.h"

#include <charconv>
#include <map>
#include <stdexcept>

namespace imagegen {

namespace {

using Fields = std::map<std::string, std::string>;

// Turns the line-based manifest text into note and image specifications, and checks release-note
// texts against their specification. Each line is split into words, its key=value words become a
// field map, and parseNotes() or parseImage() picks the typed values from that map. Any error ends
// the parse with an exception that carries the line number, so no partial manifest is returned.
// prepareReleaseNotes() is a separate step that takes one parsed NotesSpec and the stored text.
[[noreturn]] void fail(std::size_t line, const std::string& message)
{
    throw std::runtime_error("manifest line " + std::to_string(line) + ": " + message);
}

// Splits at spaces and tabs. Quotes may start in the middle of a word and are dropped, so
// product="A B" gives the one word product=A B. There is no escape for a quote character.
std::vector<std::string> splitWords(std::string_view text, std::size_t line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            if (text[i] == '"') {
                const std::size_t close = text.find('"', i + 1);
                if (close == std::string_view::npos)
                    fail(line, "unterminated quote");
                word.append(text.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                word.push_back(text[i++]);
            }
        }
        // A word made only of empty quotes is still added, as an empty string.
        words.push_back(word);
    }
    return words;
}

// Reads decimal, or hexadecimal after 0x; a leading zero alone does not change the base, so 010 is
// ten. max is inclusive, and callers choose it so that their narrowing casts lose nothing.
std::uint64_t number(const Fields& fields, const std::string& key, std::size_t line, std::uint64_t max)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        fail(line, "missing " + key);
    std::string_view text = it->second;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed, which rejects 12k. Empty text, a sign and values beyond 64
    // bits fail as well, and a bare 0x fails because only its 0 parses.
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        fail(line, "bad number for " + key + ": " + it->second);
    return value;
}

// Only a missing key is an error; an empty value is returned as it is.
std::string text(const Fields& fields, const std::string& key, std::size_t line)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        fail(line, "missing " + key);
    return it->second;
}

NotesSpec parseNotes(const std::string& id, const Fields& f, std::size_t line)
{
    NotesSpec notes{id, text(f, "file", line), static_cast<std::size_t>(number(f, "length", line, 1u << 20)), false};
    const std::string eol = text(f, "eol", line);
    if (eol != "lf" && eol != "crlf")
        fail(line, "eol must be lf or crlf");
    notes.crlf = eol == "crlf";
    return notes;
}

void parseVersion(ImageSpec& image, const std::string& version, std::size_t line)
{
    const std::size_t dot = version.find('.');
    if (dot == std::string::npos)
        fail(line, "version must read MAJOR.MINOR");
    // Splits at the first dot and reuses number() for the range checks and messages. For 1.2.3 the
    // minor part is 2.3, which number() rejects.
    Fields parts{{"major", version.substr(0, dot)}, {"minor", version.substr(dot + 1)}};
    image.versionMajor = static_cast<std::uint16_t>(number(parts, "major", line, 0xFFFF));
    image.versionMinor = static_cast<std::uint16_t>(number(parts, "minor", line, 0xFFFF));
}

ImageSpec parseImage(const std::string& key, const Fields& f, std::size_t line)
{
    constexpr std::uint64_t u32 = 0xFFFFFFFFu;
    ImageSpec image;
    image.key = key;
    image.product = text(f, "product", line);
    image.loadAddress = static_cast<std::uint32_t>(number(f, "load", line, u32));
    image.size = static_cast<std::uint32_t>(number(f, "size", line, u32));
    image.headerLength = static_cast<std::uint32_t>(number(f, "header", line, u32));
    parseVersion(image, text(f, "version", line), line);
    image.versionText = text(f, "text", line);
    const std::string filler = text(f, "filler", line);
    if (filler != "zero" && filler != "cd")
        fail(line, "filler must be zero or cd");
    image.filler = filler == "cd" ? 0xCD : 0x00;
    const std::string code = text(f, "code", line);
    if (code != "arm" && code != "thumb")
        fail(line, "code must be arm or thumb");
    image.code = code == "arm" ? CodeKind::arm : CodeKind::thumb;
    image.ramBase = static_cast<std::uint32_t>(number(f, "ram", line, u32));
    image.ramSize = static_cast<std::uint32_t>(number(f, "ramsize", line, u32));
    // These three fields are required for thumb only; an arm image keeps the ImageSpec defaults
    // and its line may omit them.
    if (image.code == CodeKind::thumb) {
        image.startAddress = static_cast<std::uint32_t>(number(f, "start", line, u32));
        image.vectorTableOffset = static_cast<std::uint32_t>(number(f, "vectors", line, u32));
        image.interruptCount = static_cast<std::uint32_t>(number(f, "irqs", line, 240));
    }
    // Stored as a plain ID; whether a notes line with that ID exists is not checked here.
    image.notesId = text(f, "notes", line);
    return image;
}

} // namespace

ImageManifest parseImageManifest(std::string_view manifest)
{
    ImageManifest result;
    std::size_t lineNumber = 0;
    while (!manifest.empty()) {
        ++lineNumber;
        const std::size_t end = manifest.find('\n');
        std::string_view line = manifest.substr(0, end);
        // The line is cut off before any continue below, so skipped lines still advance the loop.
        // A last line without a newline consumes the rest.
        manifest.remove_prefix(end == std::string_view::npos ? manifest.size() : end + 1);
        // A # starts a comment only as the first non-blank character; later in a line it is
        // ordinary text.
        if (const std::size_t first = line.find_first_not_of(" \t"); first != std::string_view::npos && line[first] == '#')
            continue;
        const std::vector<std::string> words = splitWords(line, lineNumber);
        if (words.empty())
            continue;
        if (words.size() < 2 || (words[0] != "notes" && words[0] != "image"))
            fail(lineNumber, "expected 'notes ID ...' or 'image KEY ...'");
        Fields fields;
        for (std::size_t i = 2; i < words.size(); ++i) {
            // Splits at the first equals sign, so a value may contain more of them: text=a=b gives
            // key text and value a=b. emplace() refuses a key that is already present, which makes
            // duplicates an error.
            const std::size_t eq = words[i].find('=');
            if (eq == std::string::npos || !fields.emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second)
                fail(lineNumber, "expected one key=value per field: " + words[i]);
        }
        if (words[0] == "notes")
            result.notes.push_back(parseNotes(words[1], fields, lineNumber));
        else
            result.images.push_back(parseImage(words[1], fields, lineNumber));
    }
    return result;
}

// Validates the stored text first, then converts the line ends and compares the final length.
std::string prepareReleaseNotes(const NotesSpec& spec, std::string_view stored)
{
    const std::string where = "release notes " + spec.file + ": ";
    for (char c : stored) {
        // Where char is signed, bytes from 0x80 up would be negative and slip past the 0x7E
        // comparison.
        const auto byte = static_cast<unsigned char>(c);
        // Refusing stored carriage returns ensures that the conversion below cannot produce a
        // doubled one.
        if (byte == '\r')
            throw std::runtime_error(where + "store them with LF line ends");
        if (byte != '\n' && (byte < 0x20 || byte > 0x7E))
            throw std::runtime_error(where + "only printable 7-bit ASCII is allowed");
    }
    if (stored.empty() || stored.back() != '\n')
        throw std::runtime_error(where + "the text must end with a line end");
    std::string notes;
    for (char c : stored) {
        if (c == '\n' && spec.crlf)
            notes.push_back('\r');
        notes.push_back(c);
    }
    // Compares the length after conversion, so spec.length must count the added carriage returns:
    // two lines of one letter each are 4 bytes with lf and 6 with crlf.
    if (notes.size() != spec.length)
        throw std::runtime_error(where + "length is " + std::to_string(notes.size()) + " bytes, the catalogue needs " +
                                 std::to_string(spec.length));
    return notes;
}

} // namespace imagegen
