// quorvane-probes as a process against probes replayed from traces: the project's own
// traces (tests/traces) end as their recorded runs ended, on both clocks; a program that
// sends what the trace does not hold is stopped where it parts from it; and a trace that
// cannot be replayed is said so in one line.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ProbesToolFixture.h"
#include "firmware/FirmwareImageHeader.h"
#include "firmware/Sha256.h"
#include "trace/LoaderFrames.h"
#include "trace/UsbTraceFormat.h"

namespace {

using namespace probestest;

const fs::path traces = QUORVANE_TRACES_DIR;

// What a trace's recorded run printed and how it ended (scripts/record-traces).
struct Outcome {
    int exit = -1;
    std::vector<std::string> args;
    std::string out, err;
};

Outcome readOutcome(const fs::path& file)
{
    std::ifstream in(file);
    Outcome outcome;
    std::string line;
    std::string* into = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("exit ", 0) == 0 && !into)
            outcome.exit = std::stoi(line.substr(5));
        else if (line.rfind("args ", 0) == 0 && !into) {
            std::istringstream words(line.substr(5));
            for (std::string word; words >> word;)
                outcome.args.push_back(word);
        } else if (line == "--- stdout")
            into = &outcome.out;
        else if (line == "--- stderr")
            into = &outcome.err;
        else if (into)
            *into += line + "\n";
    }
    return outcome;
}

class ProbesReplay : public ProbesToolTest {
protected:
    void replayBench(const fs::path& trace, const std::string& more = "") const
    {
        std::ofstream(path("bench.json")) << R"({ "probes": [ { "replay": ")" << trace.string() << "\"" << more
                                          << " } ] }\n";
    }

    // A trace of the project's as lines, with the built-in image's bytes back in place.
    static std::vector<usbtrace::Record> recordsOf(const std::string& name)
    {
        std::ifstream in(traces / name);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        const auto trace = usbtrace::parseTrace(text, error);
        EXPECT_TRUE(trace) << error;
        std::vector<std::uint8_t> image;
        if (const usbtrace::Image* left = trace ? trace->image() : nullptr)
            for (const FirmwareImageEntry& row : firmwareCatalogue)
                if (sha256Hex(row.image, row.imageSize) == left->sha256)
                    image.assign(row.image, row.image + row.imageSize);
        std::vector<usbtrace::Record> records;
        for (const usbtrace::Line& line : trace ? trace->lines : std::vector<usbtrace::Line>{}) {
            usbtrace::Record record = line.record;
            if (auto* transfer = std::get_if<usbtrace::Transfer>(&record); transfer && transfer->image) {
                transfer->bytes = usbtrace::fullBytes(*transfer, image);
                transfer->image.reset();
            }
            if (!std::holds_alternative<usbtrace::Image>(record))
                records.push_back(std::move(record));
        }
        return records;
    }

    void writeTrace(const std::string& name, const std::vector<usbtrace::Record>& records) const
    {
        std::ofstream out(path(name));
        for (const auto& record : records)
            out << usbtrace::encode(record) << "\n";
    }

    // The index of the nth bulk OUT that carries a write's data (n from 0), and its address.
    static std::pair<std::size_t, std::uint32_t> writeData(const std::vector<usbtrace::Record>& records, int n)
    {
        std::optional<std::uint32_t> address;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto* t = std::get_if<usbtrace::Transfer>(&records[i]);
            if (!t || t->control || t->in || t->result != "completed")
                continue;
            if (const auto frame = usbtrace::parseLoaderFrame(t->bytes.data(), t->bytes.size())) {
                address = frame->command == LoaderCommand::writeMemory ? frame->address : std::nullopt;
            } else if (address && n-- == 0) {
                return {i, *address};
            }
        }
        ADD_FAILURE() << "no such write";
        return {0, 0};
    }
};

class ProbesReplayOnClocks : public ProbesReplay, public ::testing::WithParamInterface<SimClock> {
protected:
    bool onVirtualClock() const override { return GetParam() == SimClock::virtualTime; }
};

TEST_P(ProbesReplayOnClocks, EveryProjectTraceEndsAsItsRecordedRunEnded)
{
    std::vector<fs::path> outcomes;
    for (const auto& entry : fs::directory_iterator(traces))
        if (entry.path().extension() == ".outcome")
            outcomes.push_back(entry.path());
    ASSERT_GE(outcomes.size(), 4u);
    std::sort(outcomes.begin(), outcomes.end());
    for (const fs::path& file : outcomes) {
        const std::string name = file.stem().string();
        // On the steady clock a replay takes as long as its recording did: one will do.
        if (GetParam() == SimClock::steady && name != "slate-busy")
            continue;
        SCOPED_TRACE(name);
        const Outcome expected = readOutcome(file);
        replayBench(traces / (name + ".jsonl"));
        const Result r = run(expected.args);
        EXPECT_EQ(r.code, expected.exit) << r.err;
        EXPECT_EQ(r.out, expected.out);
        // What the recorded run said, then the replay's own verdict.
        EXPECT_EQ(r.err.substr(0, expected.err.size()), expected.err);
        const std::string verdict = r.err.substr(std::min(r.err.size(), expected.err.size()));
        EXPECT_TRUE(std::regex_match(verdict, std::regex("quorvane-probes: replay of " + name +
                                                         "\\.jsonl, probe \\w+: every one of its \\d+ transfers "
                                                         "was matched\n")))
            << verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ProbesReplayOnClocks, ::testing::Values(SimClock::virtualTime, SimClock::steady),
                         clockName);

TEST_F(ProbesReplay, AnotherImageDivergesAtTheFirstChunkItChanges)
{
    const FirmwareImageEntry& granite = rowOf(16);
    const auto records = recordsOf("granite-older.jsonl");
    const auto [first, firstAddress] = writeData(records, 0);
    const auto [tenth, tenthAddress] = writeData(records, 9);

    // A build of its own: another build text changes the header, in the first chunk.
    const auto header = decodeFirmwareImageHeader(granite.image, granite.imageSize);
    write("other.bin", withFirmwareVersion(granite.image, granite.imageSize, header->versionMajor,
                                           header->versionMinor, "Build: 20100917-0987"));
    replayBench(traces / "granite-older.jsonl");
    Result r = run({"install", "--image", path("other.bin").string(), "--force"});
    EXPECT_EQ(r.code, 1);
    const int firstLine = static_cast<int>(first) + 1;
    EXPECT_TRUE(contains(r.err, "quorvane-probes: replay of granite-older.jsonl, probe 0412ABCD: trace line " +
                                    std::to_string(firstLine) + " has a bulk OUT of 8192 bytes on endpoint 0x02 (the "
                                    "data of write memory at " + formatHex32(firstAddress) +
                                    ", 8192 bytes); the program sent other bytes from byte 43 on"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "quorvane-probes: Download failed : write operation failed\n")) << r.err;

    // One byte of the trace's own tenth chunk changed: the built-in image parts there.
    std::vector<usbtrace::Record> edited = records;
    std::get<usbtrace::Transfer>(edited[tenth]).bytes[1000] ^= 0xFF;
    writeTrace("edited.jsonl", edited);
    replayBench("edited.jsonl"); // beside the bench
    r = run({"install"});
    EXPECT_EQ(r.code, 1);
    const std::uint8_t sent = granite.image[tenthAddress - granite.loadAddress + 1000];
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "from byte 1000 on (0x%02x where the trace has 0x%02x)", sent, sent ^ 0xFFu);
    EXPECT_TRUE(contains(r.err, "trace line " + std::to_string(tenth + 1) + " has a bulk OUT of 8192 bytes on "
                                "endpoint 0x02 (the data of write memory at " + formatHex32(tenthAddress) +
                                ", 8192 bytes); the program sent other bytes " + bytes))
        << r.err;
}

TEST_F(ProbesReplay, AProbeThatDoesNotReportTheVerifiedImageAfterwardsFailsTheInstallation)
{
    // The last get-info reply of the trace says the loader finds no valid image.
    std::vector<usbtrace::Record> records = recordsOf("granite-older.jsonl");
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        auto* t = std::get_if<usbtrace::Transfer>(&*it);
        if (t && t->in && t->bytes.size() == 77) {
            t->bytes[9] = 0; // the image status word
            break;
        }
    }
    writeTrace("no-image.jsonl", records);
    replayBench(path("no-image.jsonl"));
    const Result r = run({"install"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "quorvane-probes: installed and verified, but the probe now reports no firmware\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "every one of its")) << "the trace itself was followed to its end: " << r.err;
}

TEST_F(ProbesReplay, AProgramThatStopsEarlySaysWhereAndATraceThatCannotBeReplayedSaysWhy)
{
    replayBench(traces / "granite-older.jsonl");
    Result r = run({"info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "2.13 - Build: 20100917-0986")) << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("replay of granite-older\\.jsonl, probe 0412ABCD: the program "
                                                    "stopped before trace line \\d+ \\(a bulk OUT of 5 bytes on "
                                                    "endpoint 0x02\\); \\d+ of its \\d+ transfers were never reached\n")))
        << r.err;

    r = run({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out, "0412ABCD")) << r.out;
    EXPECT_EQ(r.err, "") << "a probe that was only listed has nothing to say";

    std::ofstream(path("old.jsonl")) << R"({"time_ms":1.0,"device":"3-2","transfer":"bulk","direction":"out",)"
                                        R"("endpoint":"0x02","length":1,"result":"completed","actual":1,)"
                                        R"("duration_ms":0.1,"bytes":"08"})"
                                     << "\n";
    replayBench(path("old.jsonl"));
    r = run({"list"});
    EXPECT_EQ(r.err, "quorvane-probes: replay: " + path("old.jsonl").string() +
                         ": line 1: a transfer of device 3-2, which the trace never saw arrive (a trace written "
                         "before traces recorded the probes cannot be replayed)\n");
    replayBench(traces / "granite-older.jsonl", R"(, "serial": "NOSUCH")");
    r = run({"list"});
    EXPECT_EQ(r.err, "quorvane-probes: replay of granite-older.jsonl: the trace has no probe NOSUCH\n");

    // A serial number stands for one probe on a bench, simulated or replayed.
    std::ofstream(path("bench.json")) << R"({ "probes": [ )" << granite << R"(, { "replay": ")"
                                      << (traces / "granite-older.jsonl").string() << R"(" } ] })";
    r = run({"list", "--json"});
    EXPECT_EQ(r.err, "quorvane-probes: replay of granite-older.jsonl: probe 0412ABCD is on the bench already; "
                     "not replayed\n");
    std::size_t listed = 0;
    for (std::size_t at = r.out.find("\"serial\""); at != std::string::npos; at = r.out.find("\"serial\"", at + 1))
        ++listed;
    EXPECT_EQ(listed, 1u) << "the simulated one alone: " << r.out;
}

#ifdef QUORVANE_USBFS_BENCH_PROGRAM
// A parallel run recorded over usbfs, each worker's trace in a file of its own, replays as
// a parallel run: each probe from the trace that holds its transfers, and a worker whose
// probe parts from its trace says where through the coordinator.
TEST_F(ProbesReplay, AParallelRunsTracesReplayAsAParallelRunAndAWorkersDivergenceIsSaid)
{
    std::ofstream(path("recorded.json")) << R"({ "probes": [ { "variant": 4, "serial": "04040001", "firmware": "older" },)"
                                         << R"( { "variant": 3, "serial": "FT3A0002", "firmware": "none" } ] })";
    pid_t pid = startProgram(QUORVANE_USBFS_BENCH_PROGRAM,
                             {path("recorded.json").string(), "--trace", path("t.jsonl").string(), "--",
                              QUORVANE_PROBES_PROGRAM, "install", "--all", "--jobs=2"},
                             true, "recording");
    const Result recorded = finish(pid, "recording");
    ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(path("")))
        if (entry.path().filename().string().rfind("t.jsonl", 0) == 0)
            files.push_back(entry.path().filename().string());
    ASSERT_EQ(files.size(), 3u) << "the coordinator's and a worker's for each probe";
    std::string entries;
    for (const std::string& file : files)
        entries += std::string(entries.empty() ? "" : ", ") + R"({ "replay": ")" + file + R"(" })";
    std::ofstream(path("bench.json")) << "{ \"probes\": [ " << entries << " ] }";

    Result r = run({"install", "--all", "--jobs=2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lineStartingWith(r.out, "Summary:"), "Summary: 2 installed") << r.out;
    EXPECT_EQ(r.err, "");

    // One byte of the Basalt's first chunk changed in its worker's trace.
    for (const std::string& file : files) {
        std::ifstream in(path(file));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        auto trace = usbtrace::parseTrace(text, error);
        ASSERT_TRUE(trace) << error;
        bool edited = false;
        std::set<std::string> basalts; // where this trace saw the Basalt
        std::ofstream out(path(file));
        for (usbtrace::Line& line : trace->lines) {
            if (const auto* d = std::get_if<usbtrace::Device>(&line.record); d && d->productId == 3)
                basalts.insert(d->device);
            auto* t = std::get_if<usbtrace::Transfer>(&line.record);
            if (t && !edited && basalts.count(t->device) && !t->in && t->length == 8192 && t->result == "completed") {
                t->bytes[100] ^= 0xFF;
                edited = true;
            }
            out << usbtrace::encode(line.record) << "\n";
        }
    }
    r = run({"install", "--all", "--jobs=2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("FT3A0002: replay of t\\.jsonl\\.\\d+, probe FT3A0002: trace line "
                                                    "\\d+ has a bulk OUT of 8192 bytes on endpoint 0x02 \\(the data of "
                                                    "write memory at 0x00002000, 8192 bytes\\); the program sent other "
                                                    "bytes from byte 100 on")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "04040001 Quorvane Flint: installed")) << r.out;
}
#endif

} // namespace
