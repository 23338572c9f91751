// quorvane-probes installing several probes at the same time, as processes on the
// steady and the virtual clock: each probe's own result, failures kept to their probe,
// stop requests passed on to every running installation, watch taking probes plugged
// in while others install, and the bench's flash of each probe as its run left it.
#include "ProbesToolFixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "sim/SavedFlash.h"

using namespace probestest;
using json = nlohmann::json;

namespace {

using ProbesParallel = ProbesToolOnClocks;
using ProbesParallelStop = ProbesToolTest;

std::string graniteNamed(const std::string& serial, const std::string& faults = "")
{
    return R"({ "variant": "Quorvane Granite", "serial": ")" + serial + R"(", "firmware": "older")" +
           (faults.empty() ? std::string() : R"(, "faults": )" + faults) + " }";
}

// Writing slowed down to almost two seconds a Granite, so that a test can act while
// several probes are being written.
std::string slowWriting()
{
    std::string timing = fastTiming;
    timing.replace(timing.find(R"("programBytesPerSecond": 0)"), 26, R"("programBytesPerSecond": 200000)");
    return timing;
}

std::vector<json> jsonEvents(const std::string& out)
{
    std::vector<json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded())
            events.push_back(std::move(value));
    }
    return events;
}

// Each probe's result event, by serial number.
std::map<std::string, json> resultsBySerial(const std::string& out)
{
    std::map<std::string, json> results;
    for (const json& event : jsonEvents(out))
        if (event.value("event", "") == "result")
            results[event.value("serial", "")] = event;
    return results;
}

// Serial numbers whose probes have begun the phase.
std::set<std::string> inPhase(const std::string& out, const std::string& phase)
{
    std::set<std::string> serials;
    for (const json& event : jsonEvents(out))
        if (event.value("event", "") == "phase" && event.value("phase", "") == phase)
            serials.insert(event.value("serial", ""));
    return serials;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string abandonedText(const std::string& serial)
{
    return "Download failed : abandoned at the user's request; the probe is now without firmware and stays in its "
           "loader: run 'quorvane-probes install " + serial + "' to install it";
}

} // namespace

class ProbesParallelFlash : public ProbesParallel {
protected:
    // The probe's flash as the bench saved it, from its first byte on, without its
    // erased tail; empty when nothing was saved.
    std::vector<std::uint8_t> savedFlash(const std::string& serial) const
    {
        const std::string file = read("state.json.d/" + serial + ".flash");
        std::string problem;
        const auto contents = sim::flashfile::read(
            std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), sim::flashfile::maxFlashSize,
            problem);
        EXPECT_TRUE(contents) << serial << ": " << problem;
        return contents ? contents->flash.bytes : std::vector<std::uint8_t>{};
    }
};

TEST_P(ProbesParallelFlash, OneProbesFailuresLeaveTheOthersInstalled)
{
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2", R"({ "crcMismatchOnVerify": 1 })"),
           graniteNamed("0412ABC3", R"({ "unplugAtByte": 20000 })")});
    const Result r = run({"install", "--all", "--jobs", "3"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Each failure with its exact text, naming its probe, in whatever order they came.
    std::vector<std::string> errors = linesOf(r.err);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"quorvane-probes: 0412ABC2: Verify failed : crc check mismatch",
                                                "quorvane-probes: 0412ABC3: Download failed : write operation failed"}))
        << r.err;
    // Into a pipe: every line names its probe; the summary as one probe after another has it.
    const std::string image = versionOf(rowOf(16));
    const std::string size = std::to_string(rowOf(16).imageSize);
    for (const std::string& line : {"0412ABC1: Installed firmware " + image + ".",
                                    "0412ABC1: Downloading firmware, do not remove Quorvane (" + size + " bytes)",
                                    "0412ABC3: Downloading firmware, do not remove Quorvane (" + size + " bytes)",
                                    "0412ABC2: Verifying firmware (" + size + " bytes)"})
        EXPECT_TRUE(contains(r.out, "\n" + line + "\n")) << line << "\n" << r.out;
    const std::string summary = r.out.substr(r.out.find("\nSummary: "));
    EXPECT_EQ(summary, "\nSummary: 1 installed, 2 failed\n"
                       "  0412ABC1 Quorvane Granite: installed " + image + "\n"
                       "  0412ABC2 Quorvane Granite: failed: Verify failed : crc check mismatch\n"
                       "  0412ABC3 Quorvane Granite: failed: Download failed : write operation failed\n");

    // The bench holds what each run left: the image in the first two (the verify fault
    // lies about a good flash), the start of it in the one unplugged while writing.
    const FirmwareImageEntry& row = rowOf(16);
    const std::vector<std::uint8_t> whole(row.image, row.image + row.imageSize);
    for (const char* serial : {"0412ABC1", "0412ABC2"}) {
        const std::vector<std::uint8_t> flash = savedFlash(serial);
        EXPECT_TRUE(flash.size() >= whole.size() && std::equal(whole.begin(), whole.end(), flash.begin())) << serial;
    }
    const std::vector<std::uint8_t> cut = savedFlash("0412ABC3");
    EXPECT_GT(cut.size(), 0u);
    EXPECT_LE(cut.size(), 20000u);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
    EXPECT_EQ(lineStartingWith(run({"info", "0412ABC3"}).out, "installed firmware:"), "installed firmware: not installed");
}

TEST_P(ProbesParallel, JsonEventsCarryTheirProbesSerialInterleaved)
{
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2"), unsupported});
    const Result r = run({"install", "--all", "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<json> events = jsonEvents(r.out);
    ASSERT_FALSE(events.empty());
    // Per probe, the events of one installation in their order: start, the five phases
    // with progress up to each total, the result.
    std::map<std::string, std::vector<std::string>> phases;
    for (const json& event : events) {
        const std::string name = event.value("event", "");
        if (name == "summary")
            continue;
        ASSERT_TRUE(event.contains("serial")) << event;
        if (name == "phase")
            phases[event["serial"]].push_back(event["phase"]);
        if (name == "progress") {
            EXPECT_LE(event["done"].get<std::uint64_t>(), event["total"].get<std::uint64_t>());
        }
    }
    const std::vector<std::string> all = {"readInfo", "connect", "erase", "download", "verify"};
    EXPECT_EQ(phases["0412ABC1"], all);
    EXPECT_EQ(phases["0412ABC2"], all);
    const auto results = resultsBySerial(r.out);
    EXPECT_EQ(results.at("0412ABC1")["status"], "installed");
    EXPECT_EQ(results.at("0412ABC2")["status"], "installed");
    EXPECT_EQ(results.at("0099FF01")["status"], "unsupported");
    EXPECT_EQ(events.back(), json::parse(R"({ "schema": 1, "event": "summary", "installed": 2, "upToDate": 0,)"
                                         R"( "unsupported": 1, "refused": 0, "failed": 0, "stopped": 0,)"
                                         R"( "probes": 3, "ok": true, "image": null })"));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ProbesParallel, ::testing::Values(SimClock::virtualTime, SimClock::steady), clockName);
INSTANTIATE_TEST_SUITE_P(Clocks, ProbesParallelFlash, ::testing::Values(SimClock::virtualTime, SimClock::steady),
                         clockName);

// Ctrl+C during a run of three probes, two at a time, on the steady clock: the first
// lets both running installations finish and starts not the third; the second has both
// abandoned at their next chunk, each reported.
TEST_F(ProbesParallelStop, CtrlCOnceFinishesTheRunningProbesTwiceAbandonsThem)
{
    struct Case {
        int signals;
        const char* status;
        bool abandoned;
    };
    const Case cases[] = {{1, "installed", false}, {2, "failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signals << " Ctrl+C");
        forgetFlash();
        bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2"), graniteNamed("0412ABC3")}, slowWriting());
        const pid_t tool = start({"install", "--all", "--jobs", "2", "--json"}, false);
        ASSERT_TRUE(awaitOutput([](const std::string& out) { return inPhase(out, "download").size() == 2; }))
            << read("out");
        for (int i = 0; i < c.signals; ++i) {
            ASSERT_EQ(kill(tool, SIGINT), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Result r = finish(tool);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const auto results = resultsBySerial(r.out);
        ASSERT_EQ(results.size(), 3u) << r.out;
        for (const std::string serial : {"0412ABC1", "0412ABC2"}) {
            EXPECT_EQ(results.at(serial)["status"], c.status) << serial;
            EXPECT_EQ(results.at(serial)["error"], c.abandoned ? json(abandonedText(serial)) : json(nullptr));
        }
        EXPECT_EQ(results.at("0412ABC3")["status"], "stopped");
        // Each running probe said it was asked to stop.
        std::set<std::string> told;
        for (const json& event : jsonEvents(r.out))
            if (event.value("event", "") == "stopping")
                told.insert(event.value("serial", ""));
        EXPECT_EQ(told, (std::set<std::string>{"0412ABC1", "0412ABC2"}));

        const std::string older = "installed firmware: " + versionOf(rowOf(16), 1);
        const std::string expected = c.abandoned ? "installed firmware: not installed"
                                                 : "installed firmware: " + versionOf(rowOf(16));
        for (const char* serial : {"0412ABC1", "0412ABC2"})
            EXPECT_EQ(lineStartingWith(run({"info", serial}).out, "installed firmware:"), expected) << serial;
        EXPECT_EQ(lineStartingWith(run({"info", "0412ABC3"}).out, "installed firmware:"), older);
    }
}

// watch with two at a time on the steady clock: probes plugged in while one is being
// written start beside it, up to two, and the third waits for a place.
TEST_F(ProbesParallelStop, WatchStartsProbesPluggedInWhileOthersInstall)
{
    bench({graniteNamed("0412ABC1")}, slowWriting());
    const pid_t watch = start({"watch", "--jobs", "2", "--json"}, false);
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return inPhase(out, "download").count("0412ABC1"); }))
        << read("out");
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2"), graniteNamed("0412ABC3")}, slowWriting());
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return resultsBySerial(out).size() == 3; })) << read("out");
    ASSERT_EQ(kill(watch, SIGINT), 0);
    const Result r = finish(watch);
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    // Replayed event by event: never more than two at a time, and the second probe
    // began before the first one's result.
    std::set<std::string> running;
    std::size_t most = 0;
    bool besideTheFirst = false;
    for (const json& event : jsonEvents(r.out)) {
        const std::string name = event.value("event", ""), serial = event.value("serial", "");
        if (name == "start") {
            running.insert(serial);
            most = std::max(most, running.size());
            besideTheFirst = besideTheFirst || (serial != "0412ABC1" && running.count("0412ABC1"));
        } else if (name == "result") {
            running.erase(serial);
            EXPECT_EQ(event["status"], "installed") << event;
        }
    }
    EXPECT_EQ(most, 2u);
    EXPECT_TRUE(besideTheFirst) << r.out;
    const auto summaries = jsonEvents(r.out).back();
    EXPECT_EQ(summaries.value("event", ""), "summary");
    EXPECT_EQ(summaries.value("installed", 0), 3);
}
