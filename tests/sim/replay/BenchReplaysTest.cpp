// A bench's replay entries as the bus gets them: one probe for each serial number, a
// trace's transfers of a probe preferred to another trace's mere listing of it, and every
// probe left out said so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/replay/BenchReplays.h"
#include "sim/replay/TraceWriter.h"

namespace {

using namespace replaytest;
namespace fs = std::filesystem;

// Writes small trace files into a temporary folder, has readBenchReplays choose probes from them
// and checks which trace each probe came from and what was reported. A test calls write for its
// traces first and read afterwards, naming them in the order in which they are to be considered.
// Reported lines collect in said, which read does not empty.
class BenchReplaysTest : public ::testing::Test {
protected:
    // The process id keeps test processes running side by side out of each other's folder;
    // clearing it first removes what an earlier run with the same id may have left.
    BenchReplaysTest() : folder_(fs::temp_directory_path() / ("bench-replays-" + std::to_string(getpid())))
    {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~BenchReplaysTest() override { fs::remove_all(folder_); }

    void write(const std::string& name, const TraceWriter& trace) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before read opens it.
        std::ofstream(folder_ / name) << trace.text();
    }
    sim::replay::BenchReplays read(const std::vector<std::string>& traces, const std::set<std::string>& simulated = {})
    {
        std::vector<sim::BenchReplay> entries;
        for (const std::string& name : traces)
            entries.push_back(sim::BenchReplay{name, std::nullopt, "", name});
        return sim::replay::readBenchReplays(entries, simulated, folder_,
                                             [this](const std::string& line) { said.push_back(line); });
    }

    fs::path folder_;
    std::vector<std::string> said;
};

TEST_F(BenchReplaysTest, EachProbeComesFromTheTraceThatHoldsItsTransfers)
{
    // Two workers of a parallel run: each listed both probes and installed its own.
    write("a.jsonl", TraceWriter().arrive("3-2", 16, "A").arrive("3-3", 16, "B").out(getInfo).in(ready));
    // Transfers belong to the probe that arrived last before them. Here they follow A, while in
    // a.jsonl they follow B, so A is taken from b.jsonl and B from a.jsonl.
    write("b.jsonl", TraceWriter().arrive("3-2", 16, "A").out(getInfo).in(ready).arrive("3-3", 16, "B"));
    const auto chosen = read({"a.jsonl", "b.jsonl"});
    EXPECT_TRUE(chosen.complete);
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(said.empty()) << said.front();
    ASSERT_EQ(chosen.probes.size(), 2u);
    for (const auto& replayed : chosen.probes) {
        SCOPED_TRACE(replayed.probe.name);
        EXPECT_EQ(replayed.traceName, replayed.probe.name == "A" ? "b.jsonl" : "a.jsonl");
        // One frame out and one reply in; the arrival is not counted as a step.
        EXPECT_EQ(replayed.probe.significantSteps(), 2u);
    }
}

TEST_F(BenchReplaysTest, AProbeOnTheBenchAlreadyIsLeftOutAndSaidSo)
{
    write("a.jsonl", TraceWriter().arrive("3-2", 16, "A").out(getInfo));
    // Both traces hold transfers of A, so neither is a mere listing and the one named first wins.
    write("b.jsonl", TraceWriter().arrive("3-2", 16, "A").out(connect));
    const auto chosen = read({"a.jsonl", "b.jsonl", "missing.jsonl"}, {"B"});
    EXPECT_FALSE(chosen.complete) << "a trace could not be read";
    ASSERT_EQ(chosen.probes.size(), 1u);
    EXPECT_EQ(chosen.probes[0].traceName, "a.jsonl");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "replay of b.jsonl: probe A is replayed from a.jsonl already; not replayed");
    EXPECT_EQ(said[1], "replay: cannot open " + (folder_ / "missing.jsonl").string() + ": No such file or directory");

    // Lines add up over calls of read, so the two from above must go before the exact comparison
    // below.
    said.clear();
    write("c.jsonl", TraceWriter().arrive("3-4", 16, "B").out(getInfo));
    EXPECT_TRUE(read({"c.jsonl"}, {"B"}).probes.empty());
    EXPECT_EQ(said, std::vector<std::string>{"replay of c.jsonl: probe B is on the bench already; not replayed"});
}

} // namespace
