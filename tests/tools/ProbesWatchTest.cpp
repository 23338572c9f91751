// quorvane-probes watch and the stop requests of install, run as processes against a
// bench that the test edits while they run, and signalled as a user or a service would.
#include "ProbesToolFixture.h"

#include <nlohmann/json.hpp>

using namespace probestest;

namespace {

using ProbesWatch = ProbesToolOnClocks;
using ProbesStop = ProbesToolTest;

const std::string basaltOlder = R"({ "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "older" })";
const std::string slateOlder = R"({ "variant": "Quorvane Slate", "serial": "00000005", "firmware": "older" })";
const std::string marbleFailing =
    R"({ "variant": "Quorvane Marble", "serial": "06000001", "firmware": "older", "faults": { "statusZeroCommand": 5 } })";

std::string unplugged(std::string probe)
{
    probe.insert(probe.rfind('}'), R"(, "plugged": false )");
    return probe;
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST_P(ProbesWatch, InstallsIntoEachProbeAsItIsPluggedInUntilInterrupted)
{
    bench({granite});
    // One probe after another: result lines in the order the probes were plugged in.
    const pid_t watch = start({"watch", "--jobs=1"});
    const std::string granitePrefix = "0412ABCD Quorvane Granite: ";
    ASSERT_TRUE(awaitOutput([&](const std::string& out) { return contains(out, granitePrefix); })) << read("out");

    // Two more plugged in, one of them up to date and one failing; the first one pulled out.
    bench({unplugged(granite), basalt, slateOlder, marbleFailing});
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return lineCount(out) >= 5; })) << read("out");
    // Plugged in again: a new plug-in, now up to date.
    bench({granite, basalt, slateOlder, marbleFailing});
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return lineCount(out) >= 6; })) << read("out");

    ASSERT_EQ(kill(watch, SIGINT), 0);
    const Result r = finish(watch);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = {
        "Waiting for Quorvane probes; Ctrl+C stops.",
        granitePrefix + "installed " + versionOf(rowOf(16)),
        "FT3A0001 Quorvane Basalt: up to date (" + versionOf(rowOf(3)) + ")",
        "00000005 Quorvane Slate: installed " + versionOf(rowOf(5)),
        "06000001 Quorvane Marble: failed: Erase failed : memory erase failed",
        granitePrefix + "up to date (" + versionOf(rowOf(16)) + ")",
        "",
        "Summary: 2 installed, 2 up to date, 1 failed",
        "  06000001 Quorvane Marble: failed: Erase failed : memory erase failed",
    };
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(ProbesStop, StopRequestsLetTheProbeInHandFinishOrAbandonIt)
{
    // On the steady clock, with writing slowed down to almost two seconds, so the
    // signals land while the first probe's image is being written.
    std::string timing = fastTiming;
    timing.replace(timing.find(R"("programBytesPerSecond": 0)"), 26, R"("programBytesPerSecond": 200000)");
    const std::string first = R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "none" })";
    const std::string second = R"({ "variant": "Quorvane Granite", "serial": "0412ABCE", "firmware": "none" })";

    struct Case {
        std::vector<int> signals;
        const char* firstStatus;
        const char* firstError;
    };
    const Case cases[] = {
        {{SIGINT}, "installed", nullptr},
        {{SIGTERM, SIGINT},
         "failed",
         "Download failed : abandoned at the user's request; the probe is now without firmware and stays in its "
         "loader: run 'quorvane-probes install 0412ABCD' to install it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signals.size() << " signal(s), the first " << c.signals[0]);
        forgetFlash();
        bench({first, second}, timing);
        const pid_t install = start({"install", "--all", "--json", "--jobs=1"}, false);
        ASSERT_TRUE(awaitOutput([](const std::string& out) { return contains(out, R"("phase":"download")"); }))
            << read("out");
        for (int signal : c.signals) {
            ASSERT_EQ(kill(install, signal), 0);
            // Each signal is seen before the next is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Result r = finish(install);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        std::vector<nlohmann::json> results;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            auto value = nlohmann::json::parse(line);
            if (value["event"] == "result")
                results.push_back(value);
        }
        ASSERT_EQ(results.size(), 2u) << r.out;
        EXPECT_EQ(results[0]["status"], c.firstStatus);
        EXPECT_EQ(results[0]["error"], c.firstError ? nlohmann::json(c.firstError) : nlohmann::json(nullptr));
        EXPECT_EQ(results[1]["status"], "stopped");
        EXPECT_TRUE(contains(r.out, R"("event":"stopping")")) << r.out;
        EXPECT_TRUE(contains(r.out, R"("event":"summary")")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ProbesWatch, ::testing::Values(SimClock::virtualTime, SimClock::steady), clockName);
