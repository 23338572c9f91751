// quorvane-probes run as a process against temporary bench files of simulated probes.
#include "ProbesToolFixture.h"

#include <nlohmann/json.hpp>

#include "BuildConstants.h"
#include "firmware/FirmwareImageHeader.h"
#include "platform/ProbeLock.h"

using namespace probestest;
using json = nlohmann::json;

namespace {

using ProbesTool = ProbesToolOnClocks;
using ProbesAtExit = ProbesToolTest;

const FirmwareImageEntry& graniteRow()
{
    return rowOf(16);
}

const char* const slateFailingVerify =
    R"({ "variant": "Quorvane Slate", "serial": "00000005", "firmware": "older", "faults": { "crcMismatchOnVerify": 1 } })";

// Every line of JSON lines output, parsed; a line that does not parse fails the test.
std::vector<json> jsonLines(const std::string& text)
{
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const json value = json::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << line;
        EXPECT_EQ(value.value("schema", 0), 1) << line;
        lines.push_back(value);
    }
    return lines;
}

std::vector<json> eventsOf(const std::vector<json>& lines, const std::string& event)
{
    std::vector<json> result;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(result),
                 [&](const json& line) { return line.value("event", "") == event; });
    return result;
}

// The built-in image of a row restamped to another version: an image file as a firmware
// developer would build it.
std::vector<std::uint8_t> restamped(const FirmwareImageEntry& row, std::uint16_t major, std::uint16_t minor)
{
    return withFirmwareVersion(row.image, row.imageSize, major, minor, "Build: 20110101-2000");
}

} // namespace

TEST_P(ProbesTool, ListShowsOnlyPluggedQuorvaneProbesWithVariantSerialAndPath)
{
    bench({});
    Result r = run({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "no Quorvane probe attached\n");

    bench({granite});
    r = run({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "PRODUCT ID  VARIANT           SERIAL    LOCATION");
    const std::string row = lineStartingWith(r.out, "16 ");
    EXPECT_NE(row.find(" Quorvane Granite  0412ABCD  \\\\?\\usb#vid_3a7c&pid_0010#0412abcd#"), std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

    // Another vendor's device and an unplugged probe are not listed; an unknown variant is.
    bench({granite, unsupported, R"({ "variant": 16, "serial": "OTHER001", "vendorId": 4660 })",
           R"({ "variant": 3, "serial": "FT3A0009", "plugged": false })"});
    r = run({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(lineStartingWith(r.out, "16 ").find("0412ABCD"), std::string::npos) << r.out;
    EXPECT_NE(lineStartingWith(r.out, "99 ").find(" unsupported       0099FF01  "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OTHER001"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FT3A0009"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

TEST_P(ProbesTool, InfoReadsTheInstalledFirmwareNextToTheBuiltInImage)
{
    bench({granite, basalt});
    const Result r = run({"info", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lineStartingWith(r.out, "variant:"), "variant:            Quorvane Granite");
    EXPECT_EQ(lineStartingWith(r.out, "serial number:"), "serial number:      0412ABCD");
    // The bench's older firmware is the built-in image one minor version back.
    EXPECT_EQ(lineStartingWith(r.out, "installed firmware:"), "installed firmware: " + versionOf(graniteRow(), 1));
    EXPECT_EQ(lineStartingWith(r.out, "built-in firmware:"), "built-in firmware:  " + versionOf(graniteRow()));

    bench({R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "corrupt" })"});
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"), "installed firmware: not installed");
}

TEST_P(ProbesTool, InstallWritesTheBuiltInImageThatTheNextRunReadsBack)
{
    // A Granite probe running its firmware restarts into the loader by leaving the bus,
    // so this also takes the reopen path.
    bench({granite, basalt});
    const Result r = run({"install", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string size = std::to_string(graniteRow().imageSize);
    const std::vector<std::string> phases = {
        "Connecting to the loader... done",
        "Erasing memory, do not remove Quorvane (" + size + " bytes)... done",
        "Downloading firmware, do not remove Quorvane (" + size + " bytes)... done",
        "Verifying firmware (" + size + " bytes)... done",
        "Installed firmware " + versionOf(graniteRow()) + ".",
    };
    std::size_t at = 0;
    for (const std::string& phase : phases) {
        at = r.out.find(phase + "\n", at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << phase << "\n" << r.out;
    }

    const Result after = run({"info", "0412ABCD"});
    EXPECT_EQ(lineStartingWith(after.out, "installed firmware:"), "installed firmware: " + versionOf(graniteRow()))
        << after.out << after.err;
}

TEST_P(ProbesTool, FailedInstallationEndsWithTheCauseAndANonZeroExit)
{
    struct Case {
        const char* faults;
        const char* error;
        const char* lastPhase;
    };
    const Case cases[] = {
        {R"({ "crcMismatchOnVerify": 1 })", "Verify failed : crc check mismatch", "Verifying firmware"},
        {R"({ "statusZeroCommand": 5 })", "Erase failed : memory erase failed", "Erasing memory"},
        {R"({ "unplugAtByte": 20000 })", "Download failed : ", "Downloading firmware"},
        {R"({ "statusZeroCommand": 1 })", "connect failed", "Connecting to the loader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        forgetFlash();
        bench({std::string(R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "faults": )") + c.faults + " }"});
        const Result r = run({"install"});
        expectOneLineError(r, 1, std::string("quorvane-probes: ") + c.error);
        // The phase that failed is left open, not reported done.
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(last.rfind(c.lastPhase, 0), 0u) << r.out;
        EXPECT_EQ(last.find("done"), std::string::npos) << r.out;
    }
}

TEST_P(ProbesTool, ProbeChoiceAndArgumentMistakesAreOneLineErrors)
{
    struct Case {
        std::vector<std::string> probes;
        std::vector<std::string> args;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {{}, {"info"}, 1, "no Quorvane probe attached"},
        {{}, {"install"}, 1, "no Quorvane probe attached"},
        {{granite, basalt}, {"info"}, 1, "2 Quorvane probes attached; name one by its serial number"},
        {{granite, basalt}, {"install"}, 1, "2 Quorvane probes attached; name one by its serial number"},
        {{granite}, {"info", "0412ABCE"}, 1, "no attached Quorvane probe has serial number 0412ABCE"},
        {{unsupported}, {"install"}, 1, "probe 0099FF01 (product id 99) is not supported"},
        {{granite}, {}, 2, "missing command"},
        {{granite}, {"flash"}, 2, "unknown command 'flash'"},
        {{granite}, {"list", "0412ABCD"}, 2, "list takes no arguments"},
        {{granite}, {"info", "0412ABCD", "extra"}, 2, "too many arguments for info"},
        {{granite}, {"install", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{granite}, {"install", ""}, 2, "empty serial number"},
        {{granite}, {"install", "--all", "0412ABCD"}, 2, "install --all takes no serial number"},
        {{granite}, {"info", "--force"}, 2, "--force goes with install and watch only"},
        {{granite}, {"watch", "--all"}, 2, "--all goes with install only"},
        {{granite}, {"watch", "0412ABCD"}, 2, "watch takes no serial number"},
        {{granite}, {"install", "--image"}, 2, "option --image needs a file name"},
        {{granite}, {"list", "--json=yes"}, 2, "option --json takes no value"},
        {{granite}, {"install", "--image", "missing.bin"}, 1, "cannot open missing.bin"},
        {{}, {"install", "--all"}, 1, "no Quorvane probe attached"},
        {{granite}, {"install", "--all", "--jobs=0"}, 2, "option --jobs takes a number from 1 to 8, not '0'"},
        {{granite}, {"install", "--all", "--jobs", "9"}, 2, "option --jobs takes a number from 1 to 8, not '9'"},
        {{granite}, {"watch", "--jobs=two"}, 2, "option --jobs takes a number from 1 to 8, not 'two'"},
        {{granite}, {"watch", "--jobs=2", "--jobs=3"}, 2, "option --jobs given twice"},
        {{granite}, {"watch", "--jobs"}, 2, "option --jobs needs a value"},
        {{granite}, {"install", "--jobs=2"}, 2, "--jobs goes with install --all and watch only"},
        {{granite}, {"list", "--jobs=2"}, 2, "--jobs goes with install --all and watch only"},
    };
    for (const Case& c : cases) {
        std::string args = "(no arguments)";
        for (const std::string& arg : c.args)
            args += " " + arg;
        SCOPED_TRACE(args);
        bench(c.probes);
        const Result r = run(c.args);
        expectOneLineError(r, c.code, c.error);
    }
    // A refused installation did not touch the probe.
    bench({granite});
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"),
              "installed firmware: " + versionOf(graniteRow(), 1));
}

TEST_P(ProbesTool, HelpAndVersionFollowGnuConventions)
{
    bench({});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"install", "--help"}, {"-h"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out.rfind("Usage: quorvane-probes COMMAND", 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.out, "Exit status:")) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("quorvane-probes ") + buildconstants::programVersion + "\n");
}

TEST_P(ProbesTool, JsonModeGivesOneDocumentOrJsonLinesWithEveryField)
{
    bench({granite, unsupported});
    Result r = run({"list", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json list = json::parse(r.out);
    EXPECT_EQ(list["schema"], 1);
    EXPECT_EQ(list["command"], "list");
    ASSERT_EQ(list["probes"].size(), 2u) << r.out;
    json& probe = list["probes"][0];
    EXPECT_EQ(probe["productId"], 16);
    EXPECT_EQ(probe["variant"], "Quorvane Granite");
    EXPECT_EQ(probe["supported"], true);
    EXPECT_EQ(probe["serial"], "0412ABCD");
    EXPECT_TRUE(contains(probe["devicePath"].get<std::string>(), "#0412abcd#")) << probe;
    EXPECT_FALSE(probe["location"].get<std::string>().empty());
    EXPECT_TRUE(list["probes"][1]["variant"].is_null());
    EXPECT_EQ(list["probes"][1]["supported"], false);

    r = run({"info", "--json", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.err;
    json info = json::parse(r.out);
    EXPECT_EQ(info["command"], "info");
    EXPECT_EQ(info["probe"]["serial"], "0412ABCD");
    EXPECT_TRUE(info["loader"]["major"].is_number() && info["loader"]["minor"].is_number()) << info;
    EXPECT_EQ(info["installed"]["present"], true);
    EXPECT_EQ(info["installed"]["version"], "2.13");
    EXPECT_EQ(info["installed"]["text"], "Build: 20100917-0986");
    EXPECT_EQ(info["builtIn"]["version"], "2.14");

    // install: a start, each phase with its progress steps up to the total, a result.
    r = run({"install", "--json", "0412ABCD"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<json> lines = jsonLines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["event"], "start");
    EXPECT_EQ(lines.front()["image"]["source"], "built-in");
    std::vector<std::string> phases;
    for (const json& phase : eventsOf(lines, "phase"))
        phases.push_back(phase.value("phase", ""));
    EXPECT_EQ(phases, (std::vector<std::string>{"readInfo", "connect", "erase", "download", "verify"}));
    std::uint64_t last = 0;
    for (json step : eventsOf(lines, "progress")) {
        EXPECT_EQ(step["total"], graniteRow().imageSize);
        last = step["done"];
    }
    EXPECT_EQ(last, graniteRow().imageSize);
    json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["status"], "installed");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["previous"]["version"], "2.13");
    EXPECT_EQ(result["image"]["version"], "2.14");
    EXPECT_TRUE(result["error"].is_null());

    // A failure on the device: its exact text, the exit code of text mode.
    forgetFlash();
    bench({slateFailingVerify});
    r = run({"install", "--json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    std::vector<json> failed = jsonLines(r.out);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["status"], "failed");
    EXPECT_EQ(failed.back()["error"], "Verify failed : crc check mismatch");
    // The task's failure drives no progress to its total.
    for (json step : eventsOf(failed, "progress"))
        EXPECT_NE(step["phase"], "verify") << step;

    // Errors are JSON on stdout too, with the same exit codes.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* error;
    };
    const Case errors[] = {
        {{"info", "--json", "NOSUCH"}, 1, "no attached Quorvane probe has serial number NOSUCH"},
        {{"install", "--json", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"list", "--json", "extra"}, 2, "list takes no arguments"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.args[0]);
        r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, "");
        json error = json::parse(r.out);
        EXPECT_EQ(error["event"], "error");
        EXPECT_EQ(error["command"], c.code == 2 ? json(nullptr) : json(c.args[0]));
        EXPECT_EQ(error["error"], c.error);
        EXPECT_EQ(error["exitCode"], c.code);
    }
}

// --jobs 1: one probe after another in the tool's own process, as before parallel runs.
TEST_P(ProbesTool, InstallAllInstallsEveryProbeInTurnAndSaysWhichFailed)
{
    const std::string basaltOlder = R"({ "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "older" })";
    bench({granite, basaltOlder, slateFailingVerify, unsupported});
    Result r = run({"install", "--all", "--jobs", "1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "quorvane-probes: 00000005: Verify failed : crc check mismatch\n");
    EXPECT_TRUE(contains(r.out, "Installed firmware " + versionOf(graniteRow()) + ".\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Installed firmware " + versionOf(rowOf(3)) + ".\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Probe 0099FF01 (product id 99) is not supported; left alone.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nSummary: 2 installed, 1 not supported, 1 failed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  00000005 Quorvane Slate: failed: Verify failed : crc check mismatch\n")) << r.out;
    EXPECT_EQ(lineStartingWith(run({"info", "FT3A0001"}).out, "installed firmware:"),
              "installed firmware: " + versionOf(rowOf(3)));

    // The fault lies about a verify only: the image is in the third probe's flash as
    // well, so the next run finds all three up to date. With --force all three are
    // installed again, and the third probe's first verify in this run fails again.
    r = run({"install", "--all", "--jobs", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Firmware " + versionOf(graniteRow()) +
                                    " is already installed; nothing to do (--force installs it again).\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nSummary: 3 up to date, 1 not supported\n")) << r.out;

    r = run({"install", "--all", "--force", "--json", "--jobs=1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<json> lines = jsonLines(r.out);
    std::vector<json> results = eventsOf(lines, "result");
    ASSERT_EQ(results.size(), 4u) << r.out;
    EXPECT_EQ(results[2]["error"], "Verify failed : crc check mismatch");
    EXPECT_EQ(results[3]["status"], "unsupported");
    const std::vector<json> summaries = eventsOf(lines, "summary");
    ASSERT_EQ(summaries.size(), 1u) << r.out;
    EXPECT_EQ(summaries[0], json::parse(R"({ "schema": 1, "event": "summary", "installed": 2, "upToDate": 0,)"
                                        R"( "unsupported": 1, "refused": 0, "failed": 1, "stopped": 0,)"
                                        R"( "probes": 4, "ok": false, "image": null })"));
}

TEST_P(ProbesTool, InstallImageRefusesWhatDoesNotSuitTheProbeBeforeErasingAnything)
{
    const FirmwareImageEntry& marble = rowOf(6);
    std::vector<std::uint8_t> corrupt = restamped(graniteRow(), 2, 15);
    corrupt[5000] ^= 0xFF;
    // A Cortex-M image whose code would start below the variant's flash.
    std::vector<std::uint8_t> lowStart(marble.image, marble.image + marble.imageSize);
    lowStart[firmwareHeaderOffset::startAddress + 3] = 0x00;
    write("marble.bin", std::vector<std::uint8_t>(marble.image, marble.image + marble.imageSize));
    write("corrupt.bin", corrupt);
    write("low-start.bin", lowStart);
    write("granite-2.15.bin", restamped(graniteRow(), 2, 15));
    const std::string marbleProbe = R"({ "variant": "Quorvane Marble", "serial": "06000001", "firmware": "older" })";

    struct Case {
        std::string probe;
        std::string installed; // the bench's older firmware
        std::string image;
        std::string error; // after the file's name
    };
    const Case cases[] = {
        {granite, versionOf(graniteRow(), 1), "marble.bin",
         " does not suit Quorvane Granite: its header is 0x48 bytes long; the variant's images have 0x40"},
        {granite, versionOf(graniteRow(), 1), "corrupt.bin", ": not a well-formed firmware image: payload CRC mismatch"},
        // The bench's older Marble firmware: 3.0 stepped back to 2.9.
        {marbleProbe, "2.9 - Build: 20120604113752 (development)", "low-start.bin",
         " does not suit Quorvane Marble: start address 0x0000856B lies outside its payload once installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        forgetFlash();
        bench({c.probe});
        const std::string file = path(c.image).string();
        expectOneLineError(run({"install", "--image", file}), 1, "quorvane-probes: " + file + c.error);
        // The bench writes its state file only once some flash has changed.
        EXPECT_FALSE(fs::exists(path("state.json"))) << "the probe's flash changed";
        EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"), "installed firmware: " + c.installed);
    }

    // A valid image of a newer version installs; the built-in image is then a downgrade,
    // said and refused before anything is written, and installed only with --force.
    forgetFlash();
    bench({granite});
    Result r = run({"install", "--image", path("granite-2.15.bin").string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Installed firmware 2.15 - Build: 20110101-2000.\n")) << r.out;
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"),
              "installed firmware: 2.15 - Build: 20110101-2000");
    const std::string flash = read("state.json");

    r = run({"install"});
    expectOneLineError(r, 1, "0412ABCD has firmware 2.15 - Build: 20110101-2000, newer than " +
                                 versionOf(graniteRow()) + "; installing an older version needs --force");
    EXPECT_EQ(read("state.json"), flash);
    r = run({"install", "--force"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Replacing firmware 2.15 - Build: 20110101-2000 with the older " +
                                    versionOf(graniteRow()) + " (--force).\n"))
        << r.out;
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"),
              "installed firmware: " + versionOf(graniteRow()));
}

// On the steady clock with the USB's own rate, an FTDI probe's idle-packet timer is
// still scheduled when the tool ends (after it read a probe's firmware and nothing
// more, or after an installation): the tool ends with the status of what it did all
// the same, not with a crash in its exit handlers.
TEST_F(ProbesAtExit, EndsWithTheStatusOfWhatItDidWhileProbeTimersAreStillScheduled)
{
    std::string timing = fastTiming;
    timing.replace(timing.find(R"("usbBytesPerSecond": 0)"), 22, R"("usbBytesPerSecond": 1000000)");
    timing.replace(timing.find(R"("ftdiLatencyMs": 1)"), 18, R"("ftdiLatencyMs": 16)");
    const std::string basaltOlder = R"({ "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "older" })";
    bench({granite, basaltOlder, slateFailingVerify}, timing);
    struct Step {
        std::vector<std::string> args;
        int code;
    };
    const Step steps[] = {
        {{"install", "--all"}, 1},   // the third probe's verify fails
        {{"install", "--all"}, 0},   // all three up to date
        {{"install", "FT3A0001"}, 0}, // up to date: its firmware read and nothing more
        {{"info", "00000005"}, 0},
        {{"list"}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
        const Result r = finish(start(step.args, false)); // finish() fails a run that did not exit
        EXPECT_EQ(r.code, step.code) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ProbesTool, ::testing::Values(SimClock::virtualTime, SimClock::steady), clockName);

namespace {

using ProbesLock = ProbesToolTest;

// Two programs on one bench meet at its probes as two programs on one computer meet at
// its real ones: while one installs a probe, another leaves it alone and says who has it,
// whatever environment each was started in (a runtime directory of its own, or none, as
// from cron or a service), since a probe is one device for the whole computer.
TEST_F(ProbesLock, ASecondInstallationOfAProbeBeingInstalledFailsAtOnceNamingTheFirst)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> savedRuntime = saved ? std::optional<std::string>(saved) : std::nullopt;
    const auto runIn = [&](const std::optional<fs::path>& runtime, const std::function<void()>& what) {
        if (runtime)
            setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        what();
        if (savedRuntime)
            setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    };
    for (const char* name : {"first", "second"}) {
        fs::create_directory(path(name));
        fs::permissions(path(name), fs::perms::owner_all);
    }
    struct Case {
        const char* name;
        std::optional<fs::path> first, second; // their XDG_RUNTIME_DIR, none when empty
    };
    const Case cases[] = {
        {"one environment", savedRuntime, savedRuntime},
        {"runtime directories of their own", path("first"), path("second")},
        {"the second without one", path("first"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetFlash();
        // On the steady clock, with a second of pause before the restarted probe is
        // reopened and two of writing: long enough to be met in the middle.
        bench({granite}, R"({ "usbBytesPerSecond": 0, "commandLatencyUs": 0, "eraseSectorUs": 0,)"
                         R"( "programBytesPerSecond": 175000, "verifyBytesPerSecond": 0, "leaveDelayMs": 0,)"
                         R"( "reenumerateMs": 0, "restartBusyReplies": 1, "ftdiLatencyMs": 1 })");
        pid_t first = -1;
        runIn(c.first, [&] { first = start({"install", "--json", "0412ABCD"}, false); });
        ASSERT_TRUE(awaitOutput([](const std::string& out) { return contains(out, R"("phase":"connect")"); }))
            << read("out");
        // The first run's output file is the fixture's; the second writes elsewhere.
        const std::string firstOut = read("out");
        pid_t second = -1;
        runIn(c.second, [&] { second = start({"install", "0412ABCD"}, false, "second"); });
        const Result refused = finish(second, "second");
        expectOneLineError(refused, 1,
                           "probe 0412ABCD is in use by quorvane-probes (process " + std::to_string(first) +
                               ", user " + probelock::thisProgram().user + "); try again once it has finished");
        const Result installed = finish(first);
        EXPECT_EQ(installed.code, 0) << firstOut << installed.err;
        const Result info = run({"info", "0412ABCD"});
        EXPECT_TRUE(contains(info.out, "installed firmware: " + versionOf(graniteRow()))) << info.out << info.err;
    }
}

#ifdef QUORVANE_UPDATE_PROGRAM
// The window holds a probe for as long as it shows its page, not only while it installs:
// the console tool says where to go instead of "once it has finished".
TEST_F(ProbesLock, AProbeTheWindowShowsIsRefusedPointingToTheWindow)
{
    // The window and the tool share a runtime directory of the test's own: the probe
    // locks live there, and no other window on this machine takes this one's place.
    const fs::path runtime = path("run");
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Already current: an installation that gets the probe reads it and writes nothing.
    bench({R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "built-in" })"});
    const pid_t window = startProgram(QUORVANE_UPDATE_PROGRAM, {}, false, "window");
    Result refused;
    for (int attempt = 0; attempt < 200; ++attempt) {
        refused = run({"install", "0412ABCD"});
        if (contains(refused.err, "in use by"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    expectOneLineError(refused, 1,
                       "probe 0412ABCD is in use by quorvane-update (process " + std::to_string(window) + ", user " +
                           probelock::thisProgram().user + "); install it from that window, or close the window and try again");
    kill(window, SIGTERM);
    int status = 0;
    waitpid(window, &status, 0);
    if (saved)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}
#endif

} // namespace
