// quorvane-probes processes sharing one simulated bench as they would share real
// probes: several at once, each writing its own probe, and one killed halfway.
#include "ProbesToolFixture.h"

using namespace probestest;

namespace {

using ProbesBench = ProbesToolOnClocks;

std::string probe(const char* variant, const std::string& serial, const std::string& more = "")
{
    return std::string(R"({ "variant": ")") + variant + R"(", "serial": ")" + serial + R"(", "firmware": "older")" +
           more + " }";
}

} // namespace

// One process per probe, all at once, as a production line installs: each saves the
// probe it wrote, and none writes back another's probe as it found it.
TEST_P(ProbesBench, ProcessesInstallingProbesOfOneBenchAtOnceKeepEachOthersWork)
{
    const std::vector<std::string> serials = {"FT3A0001", "FT3A0002", "00000005", "00000006"};
    bench({probe("Quorvane Basalt", serials[0]), probe("Quorvane Basalt", serials[1]),
           probe("Quorvane Slate", serials[2]), probe("Quorvane Slate", serials[3])});
    std::vector<pid_t> runs;
    for (const std::string& serial : serials)
        runs.push_back(start({"install", serial}, std::nullopt, serial));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Result r = finish(runs[i], serials[i]);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    const Result r = run({"install", "--all"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nSummary: 4 up to date\n")) << r.out;
}

// Killed after a probe's installation broke off halfway (here the probe left the bus
// at its 20000th byte): the next process finds the probe as the installation left
// it, its old firmware erased, as a real probe would be, and installs it again.
TEST_P(ProbesBench, AKilledProcessLeavesTheProbeAsFarAsItsInstallationGot)
{
    bench({probe("Quorvane Granite", "0412ABCD", R"(, "faults": { "unplugAtByte": 20000 })")});
    const pid_t watch = start({"watch"});
    ASSERT_TRUE(awaitOutput([](const std::string& out) {
        return contains(out, "0412ABCD Quorvane Granite: failed: Download failed");
    })) << read("out");
    ASSERT_EQ(kill(watch, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(watch, &status, 0), watch);

    bench({probe("Quorvane Granite", "0412ABCD")});
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"), "installed firmware: not installed");
    const Result r = run({"install"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(lineStartingWith(run({"info"}).out, "installed firmware:"),
              "installed firmware: " + versionOf(rowOf(16)));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ProbesBench, ::testing::Values(SimClock::virtualTime, SimClock::steady), clockName);
