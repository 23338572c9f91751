// The bench file: parsing with clear errors, applying it to a bus, re-reading it when
// it changes, and keeping the probes' flash in the state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discovery/UsbDeviceEnumeration.h"
#include "sim/BenchConfig.h"
#include "sim/BenchFile.h"
#include "support/SimBench.h"

namespace {

TEST(BenchConfig, ReadsProbesWithVariantsFirmwareFaultsAndTiming)
{
    std::string error;
    const auto config = sim::parseBenchConfig(R"({
        "state": "state.json",
        "timing": {"eraseSectorUs": 0},
        "probes": [
            {"variant": "Quorvane Granite", "serial": "0412ABCD", "firmware": "older"},
            {"variant": "basalt", "serial": "B1", "faults": {"silent": true, "crcMismatchOnVerify": 2}},
            {"variant": "0x63", "serial": "X", "firmware": "none", "plugged": false, "manufacturer": null,
             "timing": {"reenumerateMs": 50}}
        ]})",
                                              error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->statePath, "state.json");
    ASSERT_EQ(config->probes.size(), 3u);
    EXPECT_EQ(config->probes[0].spec.productId, 16);
    EXPECT_EQ(config->probes[0].spec.firmware, sim::Firmware::older);
    EXPECT_EQ(config->probes[1].spec.productId, 3);
    EXPECT_TRUE(config->probes[1].spec.faults.silent);
    EXPECT_EQ(config->probes[1].spec.faults.crcMismatchOnVerify, 2);
    EXPECT_EQ(config->probes[1].spec.timing.eraseSectorUs, 0) << "bench-wide timing";
    EXPECT_EQ(config->probes[2].spec.productId, 0x63);
    EXPECT_FALSE(config->probes[2].plugged);
    EXPECT_FALSE(config->probes[2].spec.manufacturer.has_value());
    EXPECT_EQ(config->probes[2].spec.timing.reenumerateMs, 50);
}

TEST(BenchConfig, RefusesBadInputWithOneClearLine)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{\"probes\": [", "not valid JSON"},
        {"", "not valid JSON"},
        {"[]", "bench: expected an object"},
        {"{\"probe\": []}", "bench: unknown key \"probe\""},
        {"{\"probes\": {}}", "probes: expected a list"},
        {"{\"probes\": [{\"serial\": \"A\"}]}", "probes[0]: missing \"variant\""},
        {"{\"probes\": [{\"variant\": \"Obsidian\", \"serial\": \"A\"}]}", "probes[0].variant: no variant \"Obsidian\""},
        {"{\"probes\": [{\"variant\": 70000, \"serial\": \"A\"}]}", "probes[0].variant: out of range"},
        {"{\"probes\": [{\"variant\": 16}]}", "probes[0].serial: expected a non-empty text"},
        {"{\"probes\": [{\"variant\": 16, \"serial\": \"A\", \"firmware\": \"new\"}]}",
         "probes[0].firmware: expected one of none, built-in, older, corrupt"},
        {"{\"probes\": [{\"variant\": 16, \"serial\": \"A\", \"faults\": {\"silnt\": true}}]}",
         "probes[0].faults: unknown key \"silnt\""},
        {"{\"probes\": [{\"variant\": 16, \"serial\": \"A\", \"timing\": {\"sectorSize\": 0}}]}",
         "probes[0].timing.sectorSize: out of range"},
        {"{\"probes\": [{\"variant\": 16, \"serial\": \"A\"}, {\"variant\": 3, \"serial\": \"A\"}]}",
         "probes[1].serial: \"A\" is used twice"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sim::parseBenchConfig(c.text, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

struct BenchFileFixture : ::testing::Test {
    BenchFileFixture()
    {
        dir = std::filesystem::temp_directory_path() /
              ("quorvane-bench-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~BenchFileFixture() override { std::filesystem::remove_all(dir); }

    // Writes the bench with a later modification time each time, as an editor would.
    void write(const std::string& text)
    {
        std::ofstream(dir / "bench.json", std::ios::trunc) << text;
        stamp += std::chrono::seconds(1);
        std::filesystem::last_write_time(dir / "bench.json", stamp);
    }

    std::vector<std::string> serials()
    {
        std::vector<std::string> list;
        for (const UsbDeviceInfo& device : enumerateUsbDevices(0))
            list.push_back(device.serialNumber());
        return list;
    }

    testsupport::SimBench bench;
    std::filesystem::path dir;
    std::filesystem::file_time_type stamp = std::filesystem::file_time_type::clock::now();
};

TEST_F(BenchFileFixture, IsReReadWhenItChangesSoEditsPlugAndUnplugProbes)
{
    sim::BenchFile file(bench.bus(), dir / "bench.json");
    bench.bus().setBeforeEnumerate([&file] { file.refresh(); });
    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "older"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"A"}));
    sim::Probe* a = bench.bus().findBySerial("A");

    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "older"}, {"variant": 3, "serial": "B"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(bench.bus().findBySerial("A"), a) << "an unchanged entry keeps its probe";

    sim::Probe* b = bench.bus().findBySerial("B");
    write(R"({"probes": [{"variant": 3, "serial": "B", "plugged": false}]})");
    EXPECT_TRUE(serials().empty());
    EXPECT_EQ(bench.bus().findBySerial("B"), b) << "unplugged, not forgotten";

    write(R"({"probes": [oops)");
    EXPECT_TRUE(serials().empty()) << "a broken file keeps the bus as it was";
    EXPECT_NE(file.lastError().find("not valid JSON"), std::string::npos);

    write(R"({"probes": [{"variant": 3, "serial": "B"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(bench.bus().findBySerial("B"), b) << "plugged in again, flash and all";
    EXPECT_TRUE(file.lastError().empty());
}

TEST_F(BenchFileFixture, TheStateFileKeepsFlashAcrossRuns)
{
    write(R"({"state": "state.json", "probes": [{"variant": 16, "serial": "A", "firmware": "none"}]})");
    std::vector<std::uint8_t> image;
    {
        sim::BenchFile file(bench.bus(), dir / "bench.json");
        file.refresh();
        sim::Probe& probe = *bench.bus().findBySerial("A");
        const auto* row = probe.variant().row;
        image.assign(row->image, row->image + row->imageSize);
        probe.flashMemory().load(row->loadAddress, image); // as an installation leaves it
    } // the program ends
    bench.bus().clear();

    sim::BenchFile next(bench.bus(), dir / "bench.json");
    next.refresh();
    sim::Probe& probe = *bench.bus().findBySerial("A");
    EXPECT_EQ(probe.flash(probe.variant().loadAddress, static_cast<std::uint32_t>(image.size())), image);
    EXPECT_EQ(probe.mode(), sim::BootLoader::Mode::application) << "powers up into the installed firmware";
    EXPECT_EQ(probe.loaderInfo().imageStatus, 1u);
}

TEST_F(BenchFileFixture, AMissingFileIsAnErrorNotACrash)
{
    sim::BenchFile file(bench.bus(), dir / "absent.json");
    file.refresh();
    EXPECT_NE(file.lastError().find("cannot be read"), std::string::npos);
    EXPECT_TRUE(bench.bus().probes().empty());
}

} // namespace
