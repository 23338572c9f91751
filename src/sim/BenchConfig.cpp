// Parsing of the bench file.
#include "sim/BenchConfig.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "sim/SavedFlash.h"
#include "sim/Variant.h"

namespace sim {

namespace {

using nlohmann::json;

// Thrown with the place and the problem; turned into the one-line error.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the parse at once: the exception passes through every reader and is caught in
// parseBenchConfig. Because it is noreturn, the readers may go on after a failed check as if the
// check had held, and firmwareNamed needs no return at its end.
[[noreturn]] void fail(const std::string& where, const std::string& problem)
{
    throw BenchError(where + ": " + problem);
}

// A name from the file as an error shows it: with JSON's escapes for quotes, backslashes
// and control characters, so that the error stays one line.
std::string escaped(const std::string& name)
{
    // dump() wraps the escaped text in double quotes, and the substr takes off that first and last
    // character. The name a"b dumps as "a\"b" and comes back as a\"b.
    const std::string text = json(name).dump();
    return text.substr(1, text.size() - 2);
}

// Refuses anything but an object first, so the readers that call this may use contains() and
// lookups by key afterwards. An unknown key is an error, so a misspelt setting is reported instead
// of leaving a default in force.
void checkKeys(const json& object, const std::string& where, const std::set<std::string>& known)
{
    if (!object.is_object())
        fail(where, "expected an object");
    for (const auto& item : object.items())
        if (known.count(item.key()) == 0)
            fail(where, "unknown key \"" + escaped(item.key()) + "\"");
}

// Takes a JSON integer or a text holding one and returns it if it lies in low..high, both ends
// included. A number with a fraction or exponent, such as 1.0, is not an integer to the parser and
// is refused.
std::int64_t integer(const json& value, const std::string& where, std::int64_t low, std::int64_t high)
{
    std::int64_t number = 0;
    if (value.is_number_integer()) {
        // Large positive numbers are held unsigned and must be checked before the conversion
        // below: 18446744073709551615 would turn into -1, which the range check would let through
        // wherever low is -1.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
            fail(where, "out of range");
        number = value.get<std::int64_t>();
    } else if (value.is_string()) {
        // Hexadecimal ids read better as text: "0x3A7C".
        const std::string text = value.get<std::string>();
        std::size_t used = 0;
        try {
            // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is octal, 8.
            number = std::stoll(text, &used, 0);
        } catch (const std::exception&) {
            // A text without digits and one too large for 64 bits both throw; zero sends both to
            // the error below.
            used = 0;
        }
        // The whole text must have been used: "12ab" stops after 2 of 4 characters and is refused.
        if (used == 0 || used != text.size())
            fail(where, "expected a number");
    } else {
        fail(where, "expected a number");
    }
    if (number < low || number > high)
        fail(where, "out of range");
    return number;
}

// An absent key leaves out as it was, which is how defaults survive. A null is not absence here:
// integer() refuses it. The caller's range must fit T, since the cast does not check.
template <typename T>
void readInteger(const json& object, const char* key, const std::string& where, T& out, std::int64_t low = 0,
                 std::int64_t high = std::numeric_limits<std::int32_t>::max())
{
    // The objects are const, so looking up a missing key is undefined rather than an insertion;
    // contains() has to come first here and in the other readers.
    if (object.contains(key))
        out = static_cast<T>(integer(object[key], where + "." + key, low, high));
}

// Only true and false count; 0, 1 and null are errors, and an absent key keeps the value out
// already has.
void readBool(const json& object, const char* key, const std::string& where, bool& out)
{
    if (!object.contains(key))
        return;
    if (!object[key].is_boolean())
        fail(where + "." + key, "expected true or false");
    out = object[key].get<bool>();
}

// A registry property: a text, or null for "cannot be read".
void readProperty(const json& object, const char* key, const std::string& where, std::optional<std::string>& out)
{
    // Absent and null differ: absent keeps the default text, null clears it.
    if (!object.contains(key))
        return;
    if (object[key].is_null())
        out.reset();
    else if (object[key].is_string())
        out = object[key].get<std::string>();
    else
        fail(where + "." + key, "expected a text or null");
}

// Changes only the fields the object names. Given the bench-wide timing as its starting value, a
// probe can thus override one figure and keep the others.
void readTiming(const json& object, const std::string& where, Timing& timing)
{
    checkKeys(object, where,
              {"usbBytesPerSecond", "commandLatencyUs", "eraseSectorUs", "sectorSize", "programBytesPerSecond",
               "verifyBytesPerSecond", "restartBusyReplies", "leaveDelayMs", "reenumerateMs", "ftdiLatencyMs"});
    // 9223372036, the largest value that can still be multiplied by 1,000,000,000 without
    // overflowing 64 signed bits.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    readInteger(object, "usbBytesPerSecond", where, timing.usbBytesPerSecond, 0, big);
    readInteger(object, "commandLatencyUs", where, timing.commandLatencyUs, 0, big);
    readInteger(object, "eraseSectorUs", where, timing.eraseSectorUs, 0, big);
    // From 1 to 1048576 bytes; zero is refused here, though the rates above accept it.
    readInteger(object, "sectorSize", where, timing.sectorSize, 1, 1 << 20);
    readInteger(object, "programBytesPerSecond", where, timing.programBytesPerSecond, 0, big);
    readInteger(object, "verifyBytesPerSecond", where, timing.verifyBytesPerSecond, 0, big);
    readInteger(object, "restartBusyReplies", where, timing.restartBusyReplies, 1, 1000);
    readInteger(object, "leaveDelayMs", where, timing.leaveDelayMs, 0, big);
    readInteger(object, "reenumerateMs", where, timing.reenumerateMs, 0, big);
    readInteger(object, "ftdiLatencyMs", where, timing.ftdiLatencyMs, 1, 255);
}

// Every fault as its row in faultKeys says: absent or null is none, alike for all; a
// flag is true or false (none), a value a number in its range, -1 where the fault can
// strike every time, or the number older bench files wrote for none.
void readFaults(const json& object, const std::string& where, Faults& faults)
{
    // The accepted names come from the same table the loop below reads, so a new row is both
    // allowed and read without a change here.
    std::set<std::string> keys;
    for (const FaultKey& fault : faultKeys)
        keys.insert(fault.key);
    checkKeys(object, where, keys);
    for (const FaultKey& fault : faultKeys) {
        if (!object.contains(fault.key))
            continue;
        const json& given = object[fault.key];
        const std::string place = where + "." + fault.key;
        if (fault.flag) {
            if (!given.is_null() && !given.is_boolean())
                fail(place, "expected true, false or null");
            // A null gives false: the type test comes first, so get<bool>() is not reached for a
            // null, on which it would throw.
            faults.*fault.flag = given.is_boolean() && given.get<bool>();
            continue;
        }
        FaultValue& value = faults.*fault.value;
        // Cleared before the null test, so null or the older number for none also removes a value
        // that faults already held.
        value.reset();
        if (given.is_null())
            continue;
        // The lower bound is widened to -1 at least, so that -1 gets as far as the tests below: a
        // low of 1 becomes -1, a low of -5 stays.
        const std::int64_t number = integer(given, place, std::min<std::int64_t>(-1, fault.low), fault.high);
        // Tested before the fault's own range, because the older number for none may lie outside
        // it. It also wins over -1 as "every time" if a row uses -1 for none.
        if (number == fault.formerNone)
            continue;
        // With a low of 1, 0 is refused here, and -1 passes only if the row has everyTime set.
        if (number < fault.low && !(fault.everyTime && number == -1))
            fail(place, "out of range");
        value = number;
    }
}

// The match is exact, case included. A value that is not a text skips the loop and gets the same
// error as an unknown name.
Firmware firmwareNamed(const json& value, const std::string& where)
{
    static const std::pair<const char*, Firmware> names[] = {
        {"none", Firmware::none}, {"built-in", Firmware::builtIn}, {"older", Firmware::older}, {"corrupt", Firmware::corrupt}};
    if (value.is_string())
        for (const auto& [name, firmware] : names)
            if (value.get<std::string>() == name)
                return firmware;
    fail(where, "expected one of none, built-in, older, corrupt");
}

// "hid": true for the default strings, or an object naming some of them.
void readHid(const json& value, const std::string& where, const std::string& probeSerial, BenchTransports& transports)
{
    // False removes the interface; true gives one with BenchHid's default texts and the probe's
    // serial.
    if (value.is_boolean()) {
        transports.hid.reset();
        if (value.get<bool>())
            transports.hid = BenchHid{.serial = probeSerial};
        return;
    }
    if (!value.is_object())
        fail(where, "expected true, false or an object");
    checkKeys(value, where, {"manufacturer", "product", "serial"});
    // Starts from the same defaults as true, so {"product": null} makes only the product
    // unreadable and leaves the other two strings in place.
    BenchHid hid{.serial = probeSerial};
    readProperty(value, "manufacturer", where, hid.manufacturer);
    readProperty(value, "product", where, hid.product);
    readProperty(value, "serial", where, hid.serial);
    transports.hid = std::move(hid);
}

// "name": "missing" | "present" | {"missing": ["EntryPoint", ...]}
BenchLibrary readLibrary(const json& value, const std::string& where)
{
    BenchLibrary library;
    // Any other text falls through to the object test below and gets its error, which lists the
    // accepted forms.
    if (value.is_string() && (value.get<std::string>() == "missing" || value.get<std::string>() == "present")) {
        library.missing = value.get<std::string>() == "missing";
        return library;
    }
    if (!value.is_object())
        fail(where, "expected \"missing\", \"present\" or an object");
    checkKeys(value, where, {"missing"});
    // An empty object means the same as "present": nothing is taken away.
    if (!value.contains("missing"))
        return library;
    const json& names = value["missing"];
    if (!names.is_array())
        fail(where + ".missing", "expected a list of entry point names");
    // Names are only required to be non-empty texts; whether the library has such an entry point
    // is not checked here.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].is_string() || names[i].get<std::string>().empty())
            fail(where + ".missing[" + std::to_string(i) + "]", "expected a non-empty text");
        library.missingEntryPoints.push_back(names[i].get<std::string>());
    }
    return library;
}

std::map<std::string, BenchLibrary> readLibraries(const json& object)
{
    if (!object.is_object())
        fail("libraries", "expected an object");
    std::map<std::string, BenchLibrary> libraries;
    for (const auto& item : object.items()) {
        const std::string where = "libraries." + escaped(item.key());
        // The key is a std::string, so this compares characters and not pointers. Case counts:
        // "WinUSB.dll" is refused.
        const auto known = std::find(std::begin(benchLibraryNames), std::end(benchLibraryNames), item.key());
        if (known == std::end(benchLibraryNames))
            fail(where, "expected one of winusb.dll, hid.dll, libusb0.dll");
        libraries[item.key()] = readLibrary(item.value(), where);
    }
    return libraries;
}

// The order matters: the default timing goes in before the probe's own, and the serial is read
// before the HID strings that fall back on it.
BenchProbe readProbe(const json& object, const std::string& where, const Timing& defaults)
{
    checkKeys(object, where,
              {"variant", "serial", "firmware", "plugged", "vendorId", "instanceId", "manufacturer", "description",
               "driverKey", "makerInterfaces", "flashSize", "timing", "faults", "winusb", "libusb", "hid"});
    BenchProbe probe;
    probe.spec.timing = defaults;
    if (!object.contains("variant"))
        fail(where, "missing \"variant\"");
    const json& variant = object["variant"];
    // A text is looked up by parseVariant, which fills in the product id itself; any other value
    // must be an integer from 0 to 0xFFFF.
    if (variant.is_string() && !parseVariant(variant.get<std::string>(), probe.spec.productId))
        fail(where + ".variant", "no variant \"" + escaped(variant.get<std::string>()) + "\"");
    if (!variant.is_string())
        probe.spec.productId = static_cast<std::uint16_t>(integer(variant, where + ".variant", 0, 0xFFFF));
    // One message covers a missing, mistyped or empty serial. It is required because the serial
    // tells the probes of a bench apart.
    if (!object.contains("serial") || !object["serial"].is_string() || object["serial"].get<std::string>().empty())
        fail(where + ".serial", "expected a non-empty text");
    probe.spec.serial = object["serial"].get<std::string>();
    if (object.contains("firmware"))
        probe.spec.firmware = firmwareNamed(object["firmware"], where + ".firmware");
    readBool(object, "plugged", where, probe.plugged);
    if (object.contains("vendorId"))
        probe.spec.vendorId = static_cast<std::uint16_t>(integer(object["vendorId"], where + ".vendorId", 0, 0xFFFF));
    readProperty(object, "instanceId", where, probe.spec.instanceId);
    readProperty(object, "manufacturer", where, probe.spec.manufacturer);
    readProperty(object, "description", where, probe.spec.description);
    readProperty(object, "driverKey", where, probe.spec.driverKey);
    readBool(object, "makerInterfaces", where, probe.spec.makerInterfaces);
    if (object.contains("flashSize"))
        probe.spec.flashSize =
            static_cast<std::uint32_t>(integer(object["flashSize"], where + ".flashSize", 1, flashfile::maxFlashSize));
    if (object.contains("timing"))
        readTiming(object["timing"], where + ".timing", probe.spec.timing);
    if (object.contains("faults"))
        readFaults(object["faults"], where + ".faults", probe.spec.faults);
    readBool(object, "winusb", where, probe.transports.winUsb);
    readBool(object, "libusb", where, probe.transports.libusb);
    if (object.contains("hid"))
        readHid(object["hid"], where + ".hid", probe.spec.serial, probe.transports);
    // Plugging, unplugging and new faults or timing keep the probe (and its flash), so a
    // user can make the next installation fail without the page losing its probe; any
    // other change makes a new one.
    json identity = object;
    // Erased from a copy, since the object itself is still needed for the settings below.
    identity.erase("plugged");
    identity.erase("faults");
    identity.erase("timing");
    // JSON objects keep their keys sorted and dump() adds no spacing, so reordering or
    // reformatting an entry gives the same text and does not count as a change.
    probe.source = identity.dump();
    // An absent key is written as null, so a probe with neither has {"faults":null,"timing":null},
    // and adding or removing either one alters the text.
    probe.settings = json{{"faults", object.value("faults", json())}, {"timing", object.value("timing", json())}}.dump();
    return probe;
}

// {"replay": "trace.jsonl", "serial": "0412ABCD", "image": "older.bin"}
BenchReplay readReplay(const json& object, const std::string& where)
{
    checkKeys(object, where, {"replay", "serial", "image"});
    const auto path = [&](const char* key) {
        const json& value = object[key];
        if (!value.is_string() || value.get<std::string>().empty() ||
            value.get<std::string>().find('\0') != std::string::npos)
            fail(where + "." + key, "expected a file name");
        return value.get<std::string>();
    };
    BenchReplay replay;
    replay.trace = path("replay");
    if (object.contains("serial")) {
        if (!object["serial"].is_string() || object["serial"].get<std::string>().empty())
            fail(where + ".serial", "expected a non-empty text");
        replay.serial = object["serial"].get<std::string>();
    }
    if (object.contains("image"))
        replay.image = path("image");
    replay.source = object.dump();
    return replay;
}

// The state's name: a file in the bench file's folder or below it, so that a bench
// (a copy from someone else, a demo in a shared folder) can never have its flash
// written anywhere else.
std::string readStatePath(const json& value)
{
    const char* const expected = "expected a file name in the bench file's folder";
    if (!value.is_string())
        fail("state", expected);
    const std::string text = value.get<std::string>();
    const std::filesystem::path path(text);
    // has_root_path() also catches Windows forms that are not absolute yet leave the folder, such
    // as C:flash.bin or \flash.bin.
    if (path.is_absolute() || path.has_root_path())
        fail("state", "\"" + escaped(text) + "\" is an absolute path; " + expected);
    // Whole components are compared, so "..notes" is allowed, while "a/../b" is refused even
    // though it would end up inside the folder.
    for (const auto& part : path)
        if (part == "..")
            fail("state", "\"" + escaped(text) + "\" leads out of the bench file's folder; " + expected);
    // Refuses names that can only mean a folder, such as "sub/" or ".". The empty test must stay
    // ahead of back(), which is undefined on an empty text.
    if (text.empty() || text.find('\0') != std::string::npos || text.back() == '/' || path.filename() == ".")
        fail("state", std::string(expected) + ", not \"" + escaped(text) + "\"");
    return text;
}

} // namespace

// Builds the whole configuration locally and returns it only if every part is valid, so a caller
// does not see half a bench. All the sections are optional: {} gives an empty one. On success
// error is left untouched.
std::optional<BenchConfig> parseBenchConfig(const std::string& text, std::string& error)
{
    try {
        const json root = json::parse(text);
        checkKeys(root, "bench", {"probes", "state", "timing", "libraries"});
        BenchConfig config;
        if (root.contains("libraries"))
            config.libraries = readLibraries(root["libraries"]);
        Timing defaults;
        // Must precede the probes, each of which starts from a copy of these defaults.
        if (root.contains("timing"))
            readTiming(root["timing"], "timing", defaults);
        if (root.contains("state"))
            config.statePath = readStatePath(root["state"]);
        if (root.contains("probes")) {
            if (!root["probes"].is_array())
                fail("probes", "expected a list");
            // Holds the serials of simulated probes only; replay entries are not compared with
            // them.
            std::set<std::string> serials;
            for (std::size_t i = 0; i < root["probes"].size(); ++i) {
                const std::string where = "probes[" + std::to_string(i) + "]";
                // The "replay" key alone decides the kind of entry. One that is not an object goes
                // on to readProbe, whose key check reports it with its place.
                if (root["probes"][i].is_object() && root["probes"][i].contains("replay")) {
                    config.replays.push_back(readReplay(root["probes"][i], where));
                    continue;
                }
                BenchProbe probe = readProbe(root["probes"][i], where, defaults);
                // insert() reports false for a serial already seen, so the error names the later
                // of the two entries.
                if (!serials.insert(probe.spec.serial).second)
                    fail(where + ".serial", "\"" + escaped(probe.spec.serial) + "\" is used twice");
                // A changed bench-wide timing changes every probe's.
                if (root.contains("timing"))
                    probe.settings += root["timing"].dump();
                config.probes.push_back(std::move(probe));
            }
        }
        return config;
    } catch (const json::exception& e) {
        // Malformed text ends up here, with the library's own message; problems the readers find
        // arrive as BenchError below.
        error = std::string("not valid JSON: ") + e.what();
    } catch (const BenchError& e) {
        error = e.what();
    }
    return std::nullopt;
}

} // namespace sim
