// quorvane-probes losing its console mid-installation, as a process on the steady clock:
// the terminal hangs up (SIGHUP) or the reader of its output goes away (a closed pipe,
// `install | head -n 4`). The probe in hand must end installed, never erased and empty,
// and the tool must say what happened and end non-zero.
#include "ProbesToolFixture.h"

#include <nlohmann/json.hpp>

using namespace probestest;

namespace {

using ProbesHangUp = ProbesToolTest;

// Writing slowed down to almost two seconds, so that the console goes away while the
// image is being erased or written.
std::string slowTiming()
{
    std::string timing = fastTiming;
    timing.replace(timing.find(R"("programBytesPerSecond": 0)"), 26, R"("programBytesPerSecond": 200000)");
    timing.replace(timing.find(R"("eraseSectorUs": 0)"), 18, R"("eraseSectorUs": 2000)");
    return timing;
}

const std::string emptyGranite = R"({ "variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older" })";
const std::string secondGranite = R"({ "variant": "Quorvane Granite", "serial": "0412ABCE", "firmware": "older" })";

std::vector<nlohmann::json> events(const std::string& out, const std::string& name)
{
    std::vector<nlohmann::json> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded() && value["event"] == name)
            found.push_back(value);
    }
    return found;
}

// What a later run reads from the probe: the installed firmware line of info.
std::string installedFirmware(const Result& info)
{
    return lineStartingWith(info.out, "installed firmware: ");
}

} // namespace

TEST_F(ProbesHangUp, AHangUpLetsTheProbeInHandFinishThenStops)
{
    struct Case {
        std::vector<std::string> args;
        int code;  // watch ends by being stopped: a clean hang-up is its normal end
        std::size_t summaries;
    };
    const Case cases[] = {
        {{"install", "--json"}, 1, 0},
        {{"install", "--all", "--json"}, 1, 1},
        {{"watch", "--json"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[1] : ""));
        forgetFlash();
        bench({emptyGranite}, slowTiming());
        const pid_t tool = start(c.args, false);
        ASSERT_TRUE(awaitOutput([](const std::string& out) { return contains(out, R"("phase":"download")"); }))
            << read("out");
        ASSERT_EQ(kill(tool, SIGHUP), 0);
        const Result r = finish(tool);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        const auto results = events(r.out, "result");
        ASSERT_EQ(results.size(), 1u) << r.out;
        EXPECT_EQ(results[0]["status"], "installed");
        EXPECT_EQ(events(r.out, "stopping").size(), 1u) << r.out;
        EXPECT_EQ(events(r.out, "summary").size(), c.summaries) << r.out;

        const Result info = run({"info"});
        EXPECT_EQ(installedFirmware(info), "installed firmware: " + versionOf(rowOf(16))) << info.out << info.err;
    }
}

// The reader of standard output goes away as the erase begins, as `head` does once it
// has its lines. On today's systems that is SIGPIPE at the next line, right after the
// erase: here the write fails instead, and the installation carries on to the end.
TEST_F(ProbesHangUp, AClosedOutputPipeLetsTheProbeInHandFinishAndReportsOnStandardError)
{
    struct Case {
        std::vector<std::string> args;
        const char* eraseBegun;  // what on standard output shows that the erase began
        std::vector<std::string> told;  // result lines on standard error
    };
    const std::string installed = "installed " + versionOf(rowOf(16));
    const Case cases[] = {
        {{"install", "0412ABCD"}, "Erasing", {"0412ABCD Quorvane Granite: " + installed}},
        {{"install", "--all", "--json", "--jobs=1"},
         R"("phase":"erase")",
         {"0412ABCD Quorvane Granite: " + installed, "0412ABCE Quorvane Granite: not installed: stopped by request"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        forgetFlash();
        bench({emptyGranite, secondGranite}, slowTiming());
        int pipeFds[2];
        // Neither end may stay open in the tool beyond its standard output.
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t tool = start(c.args, false, "", pipeFds[1]);
        close(pipeFds[1]);
        std::string seen;
        char buffer[4096];
        while (!contains(seen, c.eraseBegun)) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the output ended before the erase began: " << seen;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        close(pipeFds[0]);
        const Result r = finish(tool);

        EXPECT_EQ(r.code, 1) << r.err;
        std::string expected = "quorvane-probes: cannot write to standard output any more; finishing the probe in "
                               "hand, then stopping\n";
        for (const std::string& line : c.told)
            expected += "quorvane-probes: " + line + "\n";
        EXPECT_EQ(r.err, expected);

        const Result first = run({"info", "0412ABCD"});
        EXPECT_EQ(installedFirmware(first), "installed firmware: " + versionOf(rowOf(16))) << first.out << first.err;
        // The probe after it was left as it was.
        const Result second = run({"info", "0412ABCE"});
        EXPECT_EQ(installedFirmware(second), "installed firmware: " + versionOf(rowOf(16), 1)) << second.out;
    }
}
