// The bench file: parsing with clear errors, applying it to a bus and to the simulated
// libraries, re-reading it when it changes, and keeping the probes' flash in the state file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/HidLibrary.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "loader/LoaderProtocol.h"
#include "platform/ProcAddress.h"
#include "platform/emulated/Modules.h"
#include "platform/libusb0.h"
#include "platform/winusb.h"
#include "sim/BenchConfig.h"
#include "sim/BenchFile.h"
#include "sim/LibusbLibrary.h"
#include "sim/SimulatedLibraries.h"
#include "sim/WinUsbDevice.h"
#include "support/SimBench.h"

namespace {

// Follows a bench description from JSON text to its effect on the simulated bus and libraries. The
// BenchConfig tests call parseBenchConfig alone and compare values or error lines. The fixture
// tests write bench.json into a temporary folder, let a BenchFile read it through refresh, called
// directly or by the bus before an enumeration, and look at the outcome through device
// enumeration, data links and library loading. After an edit, a refresh or an enumeration has to
// come before the check, or the old state is seen. Loaded modules and library bindings outlive a
// test, so the libraries fixture resets them.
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
             "flashSize": 131072, "timing": {"reenumerateMs": 50}}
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
    EXPECT_EQ(config->probes[2].spec.flashSize, 131072u);
    EXPECT_FALSE(config->probes[0].spec.flashSize.has_value()) << "the variant's own by default";
}

// Each fault as its row in the table declares it, so a fault added to the table is read
// here without a word of this test changing: a value in its range sets it and only it;
// null, false for a flag, and the number older files wrote for none leave every fault
// unset; what lies outside is refused, naming the key.
TEST(BenchConfig, ReadsEveryFaultOfTheTableAndNoneAlikeForAll)
{
    // The value is spliced in as raw JSON, so callers can pass a number, true, null or a quoted
    // text. An empty result means the whole file was refused, with the reason in error.
    const auto parse = [](const std::string& key, const std::string& value, std::string& error) {
        const std::string text =
            R"({"probes": [{"variant": 16, "serial": "A", "faults": {")" + key + R"(": )" + value + "}}]}";
        const auto config = sim::parseBenchConfig(text, error);
        return config ? std::optional<sim::Faults>(config->probes[0].spec.faults) : std::nullopt;
    };
    // The baseline for the checks below: an unset fault leaves no trace in the description, so an
    // empty text proves that none is set.
    EXPECT_EQ(sim::describeFaults(sim::Faults{}), "");
    for (const sim::FaultKey& fault : sim::faultKeys) {
        SCOPED_TRACE(fault.key);
        const std::string key = fault.key;
        // Null and a quoted text are treated alike for every fault; the branches below add what
        // depends on the row.
        std::vector<std::string> set, none{"null"}, refused{"\"x\""};
        if (fault.flag) {
            set = {"true"};
            none.push_back("false");
            refused.push_back("1");
        } else {
            // Both ends of the range have to be accepted, since the limits are inclusive.
            set = {std::to_string(fault.low), std::to_string(fault.high)};
            // Faults that can strike every time use -1 for that, outside their low to high range.
            if (fault.everyTime)
                set.push_back("-1");
            if (fault.formerNone)
                none.push_back(std::to_string(*fault.formerNone));
            // Appending a digit to the text gives ten times the limit plus one, so a limit of 9
            // would give 91. That is out of range without any arithmetic that could overflow.
            refused.push_back(std::to_string(fault.high) + "1");
            // The number just below the range is only refused if it has no other meaning. With low
            // 1 and a former none of 0, for example, 0 is still accepted as unset; with low 0 and
            // everyTime, -1 is a valid setting. An empty formerNone differs from every number, so
            // the first condition then holds.
            if (fault.low - 1 != fault.formerNone && !(fault.everyTime && fault.low - 1 == -1))
                refused.push_back(std::to_string(fault.low - 1));
            // Where -1 means neither every time nor none, it must be refused too. It may already
            // be in the list when low is 0, which merely repeats the check.
            if (!fault.everyTime && fault.formerNone != -1)
                refused.push_back("-1");
            // Flags and counts aren't interchangeable: a count refuses true just as a flag refuses
            // 1.
            refused.push_back("true");
        }
        for (const std::string& value : set) {
            std::string error;
            const auto faults = parse(key, value, error);
            ASSERT_TRUE(faults) << value << ": " << error;
            // Comparing the whole description, not only the one field, also shows that no other
            // fault was set along with it.
            EXPECT_EQ(sim::describeFaults(*faults), key + "=" + value);
        }
        for (const std::string& value : none) {
            std::string error;
            const auto faults = parse(key, value, error);
            ASSERT_TRUE(faults) << value << ": " << error;
            EXPECT_EQ(sim::describeFaults(*faults), "") << value;
        }
        for (const std::string& value : refused) {
            std::string error;
            EXPECT_FALSE(parse(key, value, error)) << value;
            EXPECT_EQ(error.rfind("probes[0].faults." + key + ": ", 0), 0u) << error;
        }
    }
}

TEST(BenchConfig, ReadsWithheldLibrariesAndExtraTransports)
{
    std::string error;
    // A library entry has three forms: a text that withholds it whole, an object that withholds
    // single entry points, and a text that leaves it complete. The probes likewise show hid as
    // true, as an object and as false.
    const auto config = sim::parseBenchConfig(R"({
        "libraries": {"hid.dll": "missing", "winusb.dll": {"missing": ["WinUsb_QueryPipe"]}, "libusb0.dll": "present"},
        "probes": [
            {"variant": 16, "serial": "A", "winusb": true, "libusb": true, "hid": true},
            {"variant": 16, "serial": "B", "hid": {"product": "Bench HID", "serial": null}},
            {"variant": 16, "serial": "C", "hid": false}
        ]})",
                                              error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->libraries.size(), 3u);
    EXPECT_TRUE(config->libraries.at("hid.dll").missing);
    // Withholding entry points doesn't withhold the library: it still loads, and only the lookup
    // of the listed names fails.
    EXPECT_FALSE(config->libraries.at("winusb.dll").missing);
    EXPECT_EQ(config->libraries.at("winusb.dll").missingEntryPoints, std::vector<std::string>{"WinUsb_QueryPipe"});
    // An entry saying present is still kept in the map, which is why three libraries are counted
    // above, but it withholds nothing.
    EXPECT_FALSE(config->libraries.at("libusb0.dll").missing);
    EXPECT_TRUE(config->libraries.at("libusb0.dll").missingEntryPoints.empty());

    const sim::BenchTransports& a = config->probes[0].transports;
    EXPECT_TRUE(a.winUsb);
    EXPECT_TRUE(a.libusb);
    ASSERT_TRUE(a.hid);
    EXPECT_EQ(a.hid->manufacturer, "Quorvane");
    EXPECT_EQ(a.hid->serial, "A") << "the HID serial defaults to the probe's";
    const sim::BenchTransports& b = config->probes[1].transports;
    EXPECT_FALSE(b.winUsb);
    EXPECT_FALSE(b.libusb);
    ASSERT_TRUE(b.hid);
    // Keys given in the object replace their defaults one by one; the manufacturer, which isn't
    // given, keeps its own.
    EXPECT_EQ(b.hid->product, "Bench HID");
    EXPECT_EQ(b.hid->manufacturer, "Quorvane");
    // Null differs from leaving the key out: without the key the serial would default to B, as it
    // does to A for the first probe.
    EXPECT_FALSE(b.hid->serial) << "null: the request fails";
    EXPECT_FALSE(config->probes[2].transports.hid);
}

TEST(BenchConfig, RefusesBadInputWithOneClearLine)
{
    struct Case {
        const char* text;
        // Only the beginning of the expected line, so a row may leave out the rest of a longer
        // message.
        const char* error;
    };
    // Some rows sit close to a limit: 70000 doesn't fit a 16-bit product id, and 16777217 is one
    // more than 16 MiB. The path kept/../../state.json goes down one folder and up two, so it ends
    // outside although it starts inside. The serial used twice belongs to two different variants,
    // because serials must be unique across the whole bench.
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
        {R"({"probes": [{"variant": 16, "serial": "A", "flashSize": 0}]})", "probes[0].flashSize: out of range"},
        {R"({"probes": [{"variant": 16, "serial": "A", "flashSize": 16777217}]})", "probes[0].flashSize: out of range"},
        {"{\"probes\": [{\"variant\": 16, \"serial\": \"A\"}, {\"variant\": 3, \"serial\": \"A\"}]}",
         "probes[1].serial: \"A\" is used twice"},
        {R"({"libraries": []})", "libraries: expected an object"},
        {R"({"libraries": {"usb.dll": "missing"}})",
         "libraries.usb.dll: expected one of winusb.dll, hid.dll, libusb0.dll"},
        {R"({"libraries": {"hid.dll": "gone"}})", R"(libraries.hid.dll: expected "missing", "present" or an object)"},
        {R"({"libraries": {"hid.dll": {"absent": []}}})", R"(libraries.hid.dll: unknown key "absent")"},
        {R"({"libraries": {"hid.dll": {"missing": "HidP_GetCaps"}}})",
         "libraries.hid.dll.missing: expected a list of entry point names"},
        {R"({"libraries": {"hid.dll": {"missing": ["HidP_GetCaps", ""]}}})",
         "libraries.hid.dll.missing[1]: expected a non-empty text"},
        {R"({"probes": [{"variant": 16, "serial": "A", "winusb": "yes"}]})", "probes[0].winusb: expected true or false"},
        {R"({"probes": [{"variant": 16, "serial": "A", "hid": 1}]})",
         "probes[0].hid: expected true, false or an object"},
        {R"({"probes": [{"variant": 16, "serial": "A", "hid": {"vendor": "V"}}]})",
         R"(probes[0].hid: unknown key "vendor")"},
        {R"({"probes": [{"variant": 16, "serial": "A", "hid": {"product": 5}}]})",
         "probes[0].hid.product: expected a text or null"},
        // The probes' flash is kept beside the bench file, never anywhere else.
        {R"({"state": "/home/someone/.profile"})",
         R"(state: "/home/someone/.profile" is an absolute path; expected a file name in the bench file's folder)"},
        {R"({"state": "../state.json"})",
         R"(state: "../state.json" leads out of the bench file's folder; expected a file name in the bench file's folder)"},
        {R"({"state": "kept/../../state.json"})", R"(state: "kept/../../state.json" leads out of the bench file's folder)"},
        {R"({"state": ""})", R"(state: expected a file name in the bench file's folder, not "")"},
        {R"({"state": "kept/"})", R"(state: expected a file name in the bench file's folder, not "kept/")"},
        {R"({"state": 1})", "state: expected a file name in the bench file's folder"},
        // Names from the file keep their escapes, so the error stays one line.
        {R"({"probe\nlist": []})", R"(bench: unknown key "probe\nlist")"},
        {R"({"probes": [{"variant": "Ob\u001b[2Jsidian", "serial": "A"}]})",
         R"(probes[0].variant: no variant "Ob\u001b[2Jsidian")"},
        {R"({"probes": [{"variant": 16, "serial": "A\tB"}, {"variant": 3, "serial": "A\tB"}]})",
         R"(probes[1].serial: "A\tB" is used twice)"},
        {R"({"libraries": {"usb\r.dll": "missing"}})",
         R"(libraries.usb\r.dll: expected one of winusb.dll, hid.dll, libusb0.dll)"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sim::parseBenchConfig(c.text, error)) << c.text;
        // Searching backwards from position 0 can only match at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(BenchConfig, EverySampleBenchParses)
{
    // Counted so that an empty or wrong folder fails the test instead of passing without having
    // parsed anything.
    std::size_t samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUORVANE_SAMPLES_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        ++samples;
        std::ifstream file(entry.path());
        // The extra parentheses around the first iterator keep this from being read as the
        // declaration of a function.
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string error;
        EXPECT_TRUE(sim::parseBenchConfig(text, error)) << entry.path() << ": " << error;
    }
    EXPECT_GT(samples, 0u) << "no samples found in " << QUORVANE_SAMPLES_DIR;
}

// Gives each test its own folder and bench. A test's local BenchFile is destroyed before the
// fixture, so both the bus and the folder are still there when it ends.
struct BenchFileFixture : ::testing::Test {
    BenchFileFixture()
    {
        // A folder of this run's own, also when several builds run their tests at once.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and
        // pattern holds the real folder name only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no temporary folder");
        dir = pattern;
    }
    ~BenchFileFixture() override { std::filesystem::remove_all(dir); }

    // Writes the bench with a later modification time each time, as an editor would.
    void write(const std::string& text)
    {
        // The stream is a temporary that closes at the end of this statement. That has to happen
        // before the time is set below, because a later flush would overwrite it.
        std::ofstream(dir / "bench.json", std::ios::trunc) << text;
        // A full second per write keeps the times apart even if two edits follow each other within
        // the resolution of the file system's clock.
        stamp += std::chrono::seconds(1);
        std::filesystem::last_write_time(dir / "bench.json", stamp);
    }

    // Enumerating runs the hook a test has set on the bus, so in those tests this call is also
    // what makes the BenchFile read the latest edit.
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
    // The lambda refers to the local BenchFile, so the bus must not enumerate any more once that
    // object is gone.
    bench.bus().setBeforeEnumerate([&file] { file.refresh(); });
    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "older"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"A"}));
    // The address is kept to tell the same probe from a new one with equal settings; a new one
    // would have lost its flash and any open link.
    sim::Probe* a = bench.bus().findBySerial("A");

    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "older"}, {"variant": 3, "serial": "B"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(bench.bus().findBySerial("A"), a) << "an unchanged entry keeps its probe";

    sim::Probe* b = bench.bus().findBySerial("B");
    // Two changes in one edit: the entry for A disappears, and B stays in the file but is
    // unplugged. Both leave the enumeration, while B's object remains on the bus.
    write(R"({"probes": [{"variant": 3, "serial": "B", "plugged": false}]})");
    EXPECT_TRUE(serials().empty());
    EXPECT_EQ(bench.bus().findBySerial("B"), b) << "unplugged, not forgotten";

    write(R"({"probes": [oops)");
    EXPECT_TRUE(serials().empty()) << "a broken file keeps the bus as it was";
    // The failure is reported through lastError only, and stays there until a file that parses
    // clears it, as the last line of this test checks.
    EXPECT_NE(file.lastError().find("not valid JSON"), std::string::npos);

    write(R"({"probes": [{"variant": 3, "serial": "B"}]})");
    EXPECT_EQ(serials(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(bench.bus().findBySerial("B"), b) << "plugged in again, flash and all";
    EXPECT_TRUE(file.lastError().empty());
}

TEST_F(BenchFileFixture, NewFaultsActOnTheAttachedProbeAndCountFromTheEdit)
{
    sim::BenchFile file(bench.bus(), dir / "bench.json");
    bench.bus().setBeforeEnumerate([&file] { file.refresh(); });
    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "none"}]})");
    ASSERT_EQ(serials(), (std::vector<std::string>{"A"}));
    sim::Probe* probe = bench.bus().findBySerial("A");
    // Taken before the edit, so that an attach in between would show up as a different number.
    const unsigned generation = probe->generation();

    std::unique_ptr<HDataLink> link(openDataLink(testsupport::SimBench::deviceInfo(*probe)));
    // With firmware none the flash is erased and reads as 0xFF, so comparing with these 16 bytes
    // succeeds as long as no fault interferes.
    const std::vector<std::uint8_t> erased(16, 0xFF);
    const std::uint32_t address = probe->variant().loadAddress;
    loaderConnect(link.get(), true);
    EXPECT_TRUE(loaderVerifyMemory(link.get(), address, 16, erased.data()));

    // The count starts at the edit: the successful verify above isn't included, the next one is
    // number 1 and fails, and the one after it succeeds again. Had earlier verifies counted, the
    // fault would already have been used up.
    write(R"({"probes": [{"variant": 16, "serial": "A", "firmware": "none", "faults": {"crcMismatchOnVerify": 1}}]})");
    // Needed for its effect as well as its result, since the enumeration is what reads the edit.
    ASSERT_EQ(serials(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(bench.bus().findBySerial("A"), probe);
    EXPECT_EQ(probe->generation(), generation) << "the probe stays attached; the open link keeps working";
    EXPECT_FALSE(loaderVerifyMemory(link.get(), address, 16, erased.data())) << "the first verify after the edit";
    EXPECT_TRUE(loaderVerifyMemory(link.get(), address, 16, erased.data()));
}

TEST_F(BenchFileFixture, TheStateFileKeepsFlashAcrossRuns)
{
    write(R"({"state": "state.json", "probes": [{"variant": 16, "serial": "A", "firmware": "none"}]})");
    std::vector<std::uint8_t> image;
    {
        // No refresh follows the change to the flash, so it has to reach the state file by the
        // time this scope ends.
        sim::BenchFile file(bench.bus(), dir / "bench.json");
        file.refresh();
        sim::Probe& probe = *bench.bus().findBySerial("A");
        // The catalogue row of the variant supplies a real image, so that the boot loader accepts
        // it after the restart.
        const auto* row = probe.variant().row;
        image.assign(row->image, row->image + row->imageSize);
        probe.flashMemory().load(row->loadAddress, image); // as an installation leaves it
    } // the program ends
    // Drops the probe with its memory. Without this the second BenchFile could find the old probe,
    // and the check would say nothing about the state file.
    bench.bus().clear();

    sim::BenchFile next(bench.bus(), dir / "bench.json");
    next.refresh();
    sim::Probe& probe = *bench.bus().findBySerial("A");
    // The bench file still says firmware none, so the kept flash takes precedence over the
    // firmware its entry asks for.
    EXPECT_EQ(probe.flash(probe.variant().loadAddress, static_cast<std::uint32_t>(image.size())), image);
    EXPECT_EQ(probe.mode(), sim::BootLoader::Mode::application) << "powers up into the installed firmware";
    EXPECT_EQ(probe.loaderInfo().imageStatus, 1u);
}

// A bench fixture whose probes can also be reached through the simulated libraries.
struct BenchLibrariesFixture : BenchFileFixture {
    // Resets what an earlier test may have left, because a HID binding or module made then would
    // hide what this test withholds. The destructor repeats the three resets in reverse order for
    // the tests that follow.
    BenchLibrariesFixture()
    {
        sim::provideSimulatedLibraries();
        emu::resetModules();
        sim::resetLibusbLibrary();
        unbindHidLibraryForTesting();
    }
    ~BenchLibrariesFixture() override
    {
        unbindHidLibraryForTesting();
        sim::resetLibusbLibrary();
        emu::resetModules();
    }

    // The module is released at once, so that a reference left here can't influence a later load.
    // Afterwards the handle is only compared with null.
    static bool loads(const char* library)
    {
        HMODULE module = LoadLibraryA(library);
        if (module)
            FreeLibrary(module);
        return module != nullptr;
    }

    // Also false when the library itself doesn't load, so a test that means a single withheld
    // entry point has to check loads as well.
    static bool finds(const char* library, const char* entryPoint)
    {
        HMODULE module = LoadLibraryA(library);
        const bool found = module && GetProcAddress(module, entryPoint);
        if (module)
            FreeLibrary(module);
        return found;
    }

    // Description and serial of each record the HID class enumeration gives.
    static std::vector<std::string> hidRecords()
    {
        std::vector<std::string> list;
        for (const UsbDeviceInfo& device : enumerateUsbDevices(usbInterfaceKindHid))
            list.push_back(device.description + "/" + device.serialNumber());
        return list;
    }

    // Product ids of the devices libusb0.dll lists.
    static std::vector<int> libusbProducts()
    {
        HMODULE module = LoadLibraryA("libusb0.dll");
        std::vector<int> list;
        if (!module)
            return list;
        // libusb 0.1 wants this order: initialise, find the busses, then find the devices on them.
        // Only then do the lists hold anything to walk.
        lookUpProc<UsbInitFn>(module, "usb_init")();
        lookUpProc<UsbFindBussesFn>(module, "usb_find_busses")();
        lookUpProc<UsbFindDevicesFn>(module, "usb_find_devices")();
        for (usb_bus* bus = lookUpProc<UsbGetBussesFn>(module, "usb_get_busses")(); bus; bus = bus->next)
            for (usb_device* device = bus->devices; device; device = device->next)
                list.push_back(device->descriptor.idProduct);
        // Released only after the walk, because the lists belong to the library; the result holds
        // plain numbers that stay valid.
        FreeLibrary(module);
        return list;
    }

    // Whether WinUSB takes the probe's WinUSB interface.
    bool winUsbOpens(const std::string& serial)
    {
        // The probe must already be on the bus, so a test has to enumerate or refresh after its
        // edit before calling this.
        sim::Probe* probe = bench.bus().findBySerial(serial);
        // WinUSB requires a handle opened for overlapped use, hence the flag although nothing here
        // is read asynchronously.
        HANDLE file = CreateFileA(probe->pathFor(sim::winUsbInterfaceClass).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                  nullptr);
        // CreateFileA reports failure with this value and not with null. For a probe without the
        // WinUSB interface the answer is then false before the library is loaded.
        if (file == INVALID_HANDLE_VALUE)
            return false;
        HMODULE module = LoadLibraryA("winusb.dll");
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        const bool opened = lookUpProc<WinUsbInitializeFn>(module, "WinUsb_Initialize")(file, &usb);
        // Only a successful initialisation yields a handle to free, and it goes before the file
        // handle it was built on.
        if (opened)
            lookUpProc<WinUsbFreeFn>(module, "WinUsb_Free")(usb);
        FreeLibrary(module);
        CloseHandle(file);
        return opened;
    }
};

TEST_F(BenchLibrariesFixture, WithheldLibrariesFollowTheFileAndAreGivenBackAtTheEnd)
{
    {
        // The inner scope ends the BenchFile before the last check, which is about what its
        // destructor gives back. No hook is set here, so each edit needs its own refresh.
        sim::BenchFile file(bench.bus(), dir / "bench.json");
        write(R"({"libraries": {"hid.dll": "missing", "winusb.dll": {"missing": ["WinUsb_QueryPipe"]}}})");
        file.refresh();
        EXPECT_FALSE(loads("hid.dll"));
        EXPECT_TRUE(loads("winusb.dll"));
        EXPECT_FALSE(finds("winusb.dll", "WinUsb_QueryPipe"));
        EXPECT_TRUE(finds("winusb.dll", "WinUsb_ReadPipe"));
        EXPECT_TRUE(finds("libusb0.dll", "usb_init"));

        // The part before the error is well formed and leaves out winusb.dll, but nothing of a
        // file that doesn't parse may be applied.
        write(R"({"libraries": {"hid.dll": "missing"}, oops)");
        file.refresh();
        EXPECT_FALSE(loads("hid.dll")) << "a broken file keeps what was withheld";

        // Each file describes the complete set of withheld libraries, so the two named earlier
        // come back without being mentioned.
        write(R"({"libraries": {"libusb0.dll": {"missing": ["usb_init"]}}})");
        file.refresh();
        EXPECT_TRUE(file.lastError().empty()) << file.lastError();
        EXPECT_TRUE(loads("hid.dll")) << "given back when the file no longer names it";
        EXPECT_TRUE(finds("winusb.dll", "WinUsb_QueryPipe"));
        EXPECT_FALSE(finds("libusb0.dll", "usb_init"));
        // Together with the line above this shows that just the entry point is withheld and not
        // the library.
        EXPECT_TRUE(loads("libusb0.dll"));
    }
    EXPECT_TRUE(finds("libusb0.dll", "usb_init")) << "a bench that ends gives everything back";
}

TEST_F(BenchLibrariesFixture, AProbeIsReachableThroughTheTransportsItsEntryNames)
{
    sim::BenchFile file(bench.bus(), dir / "bench.json");
    bench.bus().setBeforeEnumerate([&file] { file.refresh(); });
    write(R"({"probes": [
        {"variant": 16, "serial": "A", "winusb": true, "libusb": true, "hid": {"product": "Bench HID"}},
        {"variant": 3, "serial": "B"}]})");
    // Comes first because it enumerates and thereby has the edit read; the two checks after it
    // don't enumerate through the hook themselves.
    EXPECT_EQ(hidRecords(), std::vector<std::string>{"Bench HID/A"});
    EXPECT_EQ(libusbProducts(), std::vector<int>{16});
    EXPECT_TRUE(winUsbOpens("A"));
    EXPECT_FALSE(winUsbOpens("B"));

    // The same serials stay in the file, so this checks that transports are changed on probes
    // already attached: A loses all three and B gains libusb.
    write(R"({"probes": [{"variant": 16, "serial": "A"}, {"variant": 3, "serial": "B", "libusb": true}]})");
    EXPECT_TRUE(hidRecords().empty()) << "an entry without transports loses them";
    EXPECT_EQ(libusbProducts(), std::vector<int>{3});
    EXPECT_FALSE(winUsbOpens("A"));
}

TEST_F(BenchFileFixture, AMissingFileIsAnErrorNotACrash)
{
    // Nothing writes absent.json, so the refresh meets a missing file; the error goes to lastError
    // and no probe is added.
    sim::BenchFile file(bench.bus(), dir / "absent.json");
    file.refresh();
    EXPECT_NE(file.lastError().find("cannot be read"), std::string::npos);
    EXPECT_TRUE(bench.bus().probes().empty());
}

} // namespace
