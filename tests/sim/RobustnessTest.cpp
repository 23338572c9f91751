// Outside bytes that make no sense: the loader and the bench parser take them without
// harm (run under the sanitizers to see out-of-bounds reads).
#include <gtest/gtest.h>

#include <random>

#include "sim/BenchConfig.h"
#include "support/SimBench.h"

namespace {

TEST(Robustness, TheLoaderDropsGarbageByteByByte)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "R"});
    std::mt19937 random(7);
    std::size_t fed = 0;
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> chunk(random() % 64);
        for (auto& byte : chunk)
            byte = static_cast<std::uint8_t>(random());
        fed += probe.hostWrite(chunk.data(), chunk.size());
    }
    // Without the guard nothing is a command; every byte is dropped, none is kept.
    EXPECT_TRUE(probe.commandLog().empty());
    EXPECT_EQ(probe.loader().ignoredBytes(), fed);
    EXPECT_EQ(probe.flash(probe.variant().loadAddress, 64), std::vector<std::uint8_t>(64, 0xFF));
}

TEST(Robustness, TheBenchParserTakesMangledFiles)
{
    const std::string sample = R"({"state": "s.json", "timing": {"sectorSize": 4096}, "probes": [
        {"variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older",
         "faults": {"unplugAtByte": 100, "shortReplyBytes": 1}, "manufacturer": null}]})";
    std::mt19937 random(11);
    int parsed = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text = sample;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            const std::size_t at = random() % text.size();
            if (random() % 2)
                text[at] = static_cast<char>(random() % 128);
            else
                text.erase(at, 1 + random() % 8);
            if (text.empty())
                text = "{";
        }
        std::string error;
        const auto config = sim::parseBenchConfig(text, error);
        if (config) {
            ++parsed;
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    EXPECT_GT(parsed, 0) << "some edits leave a valid bench";
}

} // namespace
