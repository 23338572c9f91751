// The commands of quorvane-image over the device layer's image format and catalogue.
#include "ImageTool.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "BuildConstants.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFile.h"
#include "firmware/FirmwareImageFit.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "platform/ReplacementFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A problem with the input or a file: exit code 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A mistake on the command line: exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The limits and option names here are plain text, so keep them in step with the lists in
// dispatch() and the checks in commandBuild() and versionOptions().
const char* const helpText =
    "Usage: quorvane-image COMMAND [OPTION]... [FILE]...\n"
    "Inspect, build and extract the firmware images of Quorvane debug probes.\n"
    "\n"
    "Commands:\n"
    "  info FILE                 show the header fields, version, length and CRC\n"
    "                            checks; succeeds only for a well-formed image\n"
    "  build --major N --minor N --text TEXT [--header-length 0x40|0x48]\n"
    "        [--start-address ADDR] [--filler zero|cd] PAYLOAD OUT\n"
    "                            write header and payload, length and CRC filled in\n"
    "  restamp --major N --minor N --text TEXT IN OUT\n"
    "                            the same payload under another version\n"
    "  catalogue                 list the images built into this program\n"
    "  extract ROW IMAGE_OUT [NOTES_OUT]\n"
    "                            write a built-in image and its release notes\n"
    "\n"
    "Numbers are decimal or hex with 0x; TEXT has at most 39 characters.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 for a bad or unreadable image or file,\n"
    "2 for bad arguments.\n";

// Text from the file as a terminal can show it: printable ASCII as it is, every other
// byte (control characters, escape sequences, other encodings) as \xNN, and a backslash
// doubled so that the escapes stay unambiguous.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Where char is signed, the byte 0xC3 would be negative: it would fail the range test and
        // print as \xFFFFFFC3 instead of \xC3.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            // An escape takes four characters and a NUL, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// Accepts a whole number up to and including max. "0x48" gives 72 and "72" gives the same, while
// "12k", "-1" and an empty text are refused. Each refusal is a UsageError that names the value
// through `what`.
std::uint32_t parseNumber(const std::string& text, std::uint32_t max, const std::string& what)
{
    std::string_view digits = text;
    int base = 10;
    // The prefix counts only with something after it. A bare "0x" stays decimal, stops at the x
    // and is refused below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    // Parsed in 64 bits so that a value too large for the result is compared with max instead of
    // wrapping: 0x100000000 is refused, not read as 0. Beyond 64 bits from_chars itself reports
    // the error.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The end check is what catches trailing characters, because from_chars succeeds on the
    // leading digits alone.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max)
        throw UsageError("bad " + what + ": '" + text + "'");
    return static_cast<std::uint32_t>(value);
}

// Any file the tool reads is bounded by what a probe's flash can hold: a device, a FIFO
// or a huge file is refused before it is read.
Bytes readFile(const std::string& path)
{
    return readBoundedFile(path, largestFirmwareFlashSize());
}

// The old file stays as it was until the new one is complete on the disk, so a restamp
// in place that fails (a full disk, a file-size limit) loses nothing.
void writeFile(const std::string& path, const void* data, std::size_t size)
{
    // replaceFile() reports failure through its result and this text, which becomes the message of
    // an exit with code 1.
    std::string error;
    if (!files::replaceFile(path, {static_cast<const std::uint8_t*>(data), size}, files::FileAccess::userDefault,
                            error))
        throw ToolError(error);
}

// Options of the form --name VALUE, then the positional arguments.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// `first` is the index after the command word. Options and positional arguments may be mixed in
// any order, and `known` lists the options this command takes; another option is a usage error
// rather than a file name.
Arguments splitArguments(const std::vector<std::string>& args, std::size_t first,
                         std::initializer_list<const char*> known)
{
    Arguments result;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only two leading dashes make an option, so "-" and "-x" are positional.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            result.positional.push_back(arg);
            continue;
        }
        bool ok = false;
        for (const char* name : known)
            ok = ok || arg == name;
        if (!ok)
            throw UsageError("unknown option " + arg);
        // Every known option takes a value, always the next argument; the form --name=VALUE is an
        // unknown option here.
        if (i + 1 >= args.size())
            throw UsageError("option " + arg + " needs a value");
        // The next argument is taken whatever it looks like, so --text --beta sets the text to
        // "--beta". emplace() keeps the first value and reports a repeated name, which is refused
        // instead of one value silently winning.
        if (!result.options.emplace(arg, args[++i]).second)
            throw UsageError("option " + arg + " given twice");
    }
    return result;
}

// The reference points into `a`, so it is valid only as long as the Arguments object.
const std::string& required(const Arguments& a, const std::string& name)
{
    const auto it = a.options.find(name);
    if (it == a.options.end())
        throw UsageError("missing " + name);
    return it->second;
}

// Both bounds are inclusive. The commands call this first, so a wrong count is reported before a
// file is read or written.
void expectPositional(const Arguments& a, std::size_t min, std::size_t max)
{
    if (a.positional.size() < min || a.positional.size() > max)
        throw UsageError("wrong number of arguments");
}

// The catalogue rows whose probes would take the image, as quorvane-probes judges it.
std::string suitedRows(const Bytes& image)
{
    // An empty mismatch text means the row accepts the image. The result reads like "0 NAME, 3
    // NAME", with the same row numbers that extract takes and catalogue prints.
    std::string text;
    for (std::size_t row = 0; row < firmwareCatalogue.size(); ++row)
        if (firmwareImageMismatch(firmwareCatalogue[row], image.data(), image.size()).empty())
            text += (text.empty() ? "" : ", ") + std::to_string(row) + " " + firmwareCatalogue[row].name;
    return text.empty() ? "none" : text;
}

// Prints as much of the header as can be read, even from a damaged image, and reports the defect
// only at the end. The fields of a bad file are therefore on `out` while the error and exit code 1
// come from runImageTool().
int commandInfo(const Arguments& a, std::ostream& out)
{
    expectPositional(a, 1, 1);
    const std::string& path = a.positional[0];
    const Bytes image = readFile(path);
    const std::string defect = firmwareImageDefect(image.data(), image.size());
    const auto header = decodeFirmwareImageHeader(image.data(), image.size());
    // Without the magic the other fields would be arbitrary bytes, so nothing is printed for such
    // a file.
    if (!header || header->magic != firmwareImageMagic)
        throw ToolError(path + ": " + defect);

    // An image can have several problems at once. Each line below looks up the one that concerns
    // it, so that the remark stands beside the field at fault.
    const auto problems = checkFirmwareImage(image.data(), image.size());
    auto has = [&](FirmwareImageProblem p) { return std::find(problems.begin(), problems.end(), p) != problems.end(); };
    // Widened before the addition: a damaged payload length of 0xFFFFFFFF with a header of 0x40
    // gives 0x10000003F, where 32 bits would wrap to 0x3F and print a misleading sum.
    const std::uint64_t declared = std::uint64_t{header->headerLength} + header->payloadLength;
    out << "file:           " << path << " (" << image.size() << " bytes)\n"
        << "magic:          " << formatHex32(header->magic) << "\n"
        << "header length:  " << formatHexShort(header->headerLength)
        << (has(FirmwareImageProblem::badHeaderLength) ? " (invalid)" : "") << "\n"
        << "payload length: " << header->payloadLength
        << (has(FirmwareImageProblem::sizeMismatch) ? " (header + payload = " + std::to_string(declared) +
                                                          ", file has " + std::to_string(image.size()) + ")"
                                                    : " (matches the file size)")
        << "\n"
        << "payload CRC:    " << formatHex32(header->payloadCrc);
    // This branch reads payloadLength bytes from headerLength on, so it relies on a CRC mismatch
    // being reported only when both lengths fit the file. With a bad length the CRC is shown as
    // not checked, because there is no certain payload to compute it over.
    if (has(FirmwareImageProblem::payloadCrcMismatch))
        out << " (mismatch: payload gives "
            << formatHex32(loaderCrc32(image.data() + header->headerLength, header->payloadLength)) << ")\n";
    else if (has(FirmwareImageProblem::sizeMismatch) || has(FirmwareImageProblem::badHeaderLength))
        out << " (not checked)\n";
    else
        out << " (matches the payload)\n";
    out << "format version: " << header->formatVersion << "\n"
        << "version:        " << header->versionMajor << "." << header->versionMinor << "\n"
        << "version text:   \"" << printable(firmwareVersionText(header->versionText.data(), header->versionText.size()))
        << "\"" << (has(FirmwareImageProblem::versionTextUnterminated) ? " (no NUL within 40 bytes)" : "") << "\n";
    // Only the longer header form has this field, so the line is left out for the basic form.
    if (header->headerLength == firmwareExtendedHeaderLength)
        out << "start address:  " << formatHex32(header->startAddress) << "\n";
    out << "display:        " << printable(firmwareVersionDisplayText(*header)) << "\n";
    // Thrown after the fields are printed, so a script has to go by the exit code and not by the
    // presence of output.
    if (!defect.empty())
        throw ToolError(path + ": " + defect);
    out << "status:         well-formed\n"
        << "suits rows:     " << suitedRows(image) << "\n";
    return 0;
}

// Reads the three options that build and restamp share, all of them mandatory. The other fields
// keep their defaults, which commandBuild() may then change and commandRestamp() doesn't use.
FirmwareImageOptions versionOptions(const Arguments& a)
{
    FirmwareImageOptions options;
    options.versionMajor = static_cast<std::uint16_t>(parseNumber(required(a, "--major"), 0xFFFF, "major version"));
    options.versionMinor = static_cast<std::uint16_t>(parseNumber(required(a, "--minor"), 0xFFFF, "minor version"));
    options.versionText = required(a, "--text");
    // The comparison is >= because the field also holds a closing NUL: of its 40 bytes, 39 are
    // left for text.
    if (options.versionText.size() >= firmwareVersionTextSize)
        throw UsageError("version text longer than 39 characters");
    return options;
}

// Checks every option before the payload is read, and writes OUT only once the image is complete
// in memory, so a refused command line leaves an existing OUT alone.
int commandBuild(const Arguments& a, std::ostream& out)
{
    expectPositional(a, 2, 2);
    FirmwareImageOptions options = versionOptions(a);
    // Parsed over the full 32-bit range so that a value such as 0x44 gets the message below, which
    // names the two lengths allowed.
    if (const auto it = a.options.find("--header-length"); it != a.options.end())
        options.headerLength = parseNumber(it->second, 0xFFFFFFFFu, "header length");
    if (options.headerLength != firmwareBasicHeaderLength && options.headerLength != firmwareExtendedHeaderLength)
        throw UsageError("header length must be 0x40 or 0x48");
    const bool hasStart = a.options.count("--start-address") != 0;
    // Both or neither: a start address without the 0x48 header would have no field to go to, and a
    // 0x48 header without one would carry an address nobody chose.
    if (hasStart != (options.headerLength == firmwareExtendedHeaderLength))
        throw UsageError("--start-address goes with --header-length 0x48, and only with it");
    if (hasStart)
        options.startAddress = parseNumber(a.options.at("--start-address"), 0xFFFFFFFFu, "start address");
    if (const auto it = a.options.find("--filler"); it != a.options.end()) {
        if (it->second != "zero" && it->second != "cd")
            throw UsageError("filler must be zero or cd");
        // Without --filler the default of FirmwareImageOptions stays in force.
        options.textFiller = it->second == "cd" ? 0xCD : 0x00;
    }
    // The image must fit a probe's flash, header and all.
    const Bytes payload = readBoundedFile(a.positional[0], largestFirmwareFlashSize() - options.headerLength);
    const Bytes image = buildFirmwareImage(options, payload.data(), payload.size());
    writeFile(a.positional[1], image.data(), image.size());
    // The CRC is read back from the finished image, so the line shows what was written to the
    // file. The header was just built, so its decoding isn't tested.
    out << a.positional[1] << ": " << image.size() << " bytes, payload CRC "
        << formatHex32(decodeFirmwareImageHeader(image.data(), image.size())->payloadCrc) << "\n";
    return 0;
}

int commandRestamp(const Arguments& a, std::ostream& out)
{
    expectPositional(a, 2, 2);
    const FirmwareImageOptions options = versionOptions(a);
    // IN is read completely into memory before OUT is written, so both may name the same file.
    const Bytes original = readFirmwareImageFile(a.positional[0]);
    const Bytes image = withFirmwareVersion(original.data(), original.size(), options.versionMajor,
                                            options.versionMinor, options.versionText);
    writeFile(a.positional[1], image.data(), image.size());
    out << a.positional[1] << ": " << firmwareVersionDisplayText(*decodeFirmwareImageHeader(image.data(), image.size()))
        << "\n";
    return 0;
}

int commandCatalogue(const Arguments& a, std::ostream& out)
{
    expectPositional(a, 0, 0);
    out << "row  name              load        size    header  notes  version\n";
    for (std::size_t row = 0; row < firmwareCatalogue.size(); ++row) {
        const FirmwareImageEntry& e = firmwareCatalogue[row];
        // A built-in image whose header can't be decoded still gets its row, with "-" for the
        // header length and a marker for the version, so the row numbers stay in step with
        // extract.
        const auto header = decodeFirmwareImageHeader(e.image, e.imageSize);
        // setw() holds for the next item only and is repeated per column, while left stays in
        // force on the caller's stream until right ends the row.
        out << std::left << std::setw(5) << row << std::setw(18) << e.name << std::setw(12) << formatHex32(e.loadAddress)
            << std::setw(8) << e.imageSize << std::setw(8) << (header ? formatHexShort(header->headerLength) : "-")
            << std::setw(7) << e.releaseNotesLength
            << (header ? firmwareVersionDisplayText(*header) : "<invalid image>") << std::right << "\n";
    }
    return 0;
}

int commandExtract(const Arguments& a, std::ostream& out)
{
    expectPositional(a, 2, 3);
    // The bound is the last valid index: with five rows, 4 is accepted and 5 is a usage error. The
    // result can therefore index the catalogue directly.
    const std::uint32_t row = parseNumber(a.positional[0], firmwareCatalogue.size() - 1, "catalogue row");
    const FirmwareImageEntry& entry = firmwareCatalogue[row];
    // The image goes first. If writing the notes then fails, the command exits with 1 but the new
    // image file stays.
    writeFile(a.positional[1], entry.image, entry.imageSize);
    // A row without notes has a null pointer; its length is then forced to 0 and the result is an
    // empty file.
    if (a.positional.size() == 3)
        writeFile(a.positional[2], entry.releaseNotes, entry.releaseNotes ? entry.releaseNotesLength : 0);
    out << a.positional[1] << ": " << entry.name << ", " << entry.imageSize << " bytes\n";
    return 0;
}

// Picks the command from the first argument and hands the rest to splitArguments() with that
// command's own option list. The empty lists make any option to info, catalogue or extract an
// error.
int dispatch(const std::vector<std::string>& args, std::ostream& out)
{
    if (args.empty())
        throw UsageError("no command given");
    const std::string& command = args[0];
    if (command == "info")
        return commandInfo(splitArguments(args, 1, {}), out);
    if (command == "build")
        return commandBuild(splitArguments(args, 1, {"--major", "--minor", "--text", "--header-length",
                                                     "--start-address", "--filler"}),
                            out);
    if (command == "restamp")
        return commandRestamp(splitArguments(args, 1, {"--major", "--minor", "--text"}), out);
    if (command == "catalogue")
        return commandCatalogue(splitArguments(args, 1, {}), out);
    if (command == "extract")
        return commandExtract(splitArguments(args, 1, {}), out);
    // Recognised as the first argument only: "info --help" reaches splitArguments() and fails as
    // an unknown option.
    if (command == "--help" || command == "-h" || command == "help") {
        out << helpText;
        return 0;
    }
    if (command == "--version") {
        out << "quorvane-image " << buildconstants::programVersion << "\n";
        return 0;
    }
    throw UsageError("unknown command '" + command + "'");
}

} // namespace

int runImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // Commands signal failure by throwing, and this is the one place where that becomes a message
    // and an exit code. UsageError and ToolError have to come before std::exception, their base,
    // or a usage mistake would return 1 instead of 2.
    try {
        return dispatch(args, out);
    } catch (const UsageError& e) {
        err << "quorvane-image: " << e.what() << " (see quorvane-image --help)\n";
        return 2;
    } catch (const ToolError& e) {
        err << "quorvane-image: " << e.what() << "\n";
        return 1;
    } catch (const HException& e) {
        err << "quorvane-image: " << e.message() << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Takes whatever else the library calls throw, for example when memory runs out, and
        // counts it as a failure with code 1.
        err << "quorvane-image: " << e.what() << "\n";
        return 1;
    }
}
