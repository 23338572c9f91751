// The libusb link against simulated libusb-bound probes and the simulated libusb0.dll.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "link/DataLinkFactory.h"
#include "link/LibusbBinding.h"
#include "link/LinkTestHelpers.h"
#include "link/UsbQuorvaneLibusbDataLink.h"
#include "sim/WinUsbDevice.h"
#include "WinUsbLibraryBench.h"

using linktest::LibraryBench;
using sim::LibusbAltSetting;
using sim::LibusbConfiguration;
using sim::LibusbEndpoint;
using sim::LibusbInterface;
using sim::LibusbLayout;

namespace {

// Builds libusb links on simulated probes and judges them mainly by the log of library calls,
// which holds texts such as "open AAA1" or "claim_interface 0" in call order. A test plugs probes
// with a chosen descriptor layout, describes the wanted device in a record, constructs the link
// and compares log, endpoints and open handles. The log and the module state are shared by the
// whole process, so each case starts with a fresh LibraryBench; the exact comparisons depend on
// that. The later tests cover how libusb0.dll is found, bound and kept.
const char* const cannotInitialise = "Cannot initialise LibUSB, check that it has been installed.";

// The bench owns the probe and the reference is only borrowed. An omitted layout means the default
// descriptors.
sim::Probe& plugLibusbProbe(LibraryBench& bench, std::uint16_t productId, const std::string& serial,
                            LibusbLayout layout = {})
{
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = productId, .serial = serial});
    sim::attachLibusb(probe, std::move(layout));
    return probe;
}

// Leaves path empty, since the libusb link finds its device by vendor, product and serial. An
// empty serial matches any device with the right ids.
UsbDeviceInfo record(std::uint16_t productId, const std::string& serial, std::uint32_t kind = 0)
{
    UsbDeviceInfo info;
    info.vendorId = buildconstants::quorvaneVendorId;
    info.productId = productId;
    info.serial = serial;
    info.interfaceKind = kind;
    return info;
}

// Compares whole entries, so the text must include the arguments, as in "release_interface 0".
bool called(const std::string& call)
{
    const auto& calls = sim::libusbCalls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

std::vector<std::string> callsStartingWith(const std::string& prefix)
{
    std::vector<std::string> found;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    for (const std::string& call : sim::libusbCalls())
        if (call.rfind(prefix, 0) == 0)
            found.push_back(call);
    return found;
}

// Turns every given setting into an interface of its own with that single setting. The interface
// number comes from the setting, not from its place in the list, so a configuration can lack
// interface 0.
LibusbConfiguration configurationWith(std::vector<LibusbAltSetting> firstSettings)
{
    LibusbConfiguration config;
    for (LibusbAltSetting& setting : firstSettings)
        config.interfaces.push_back(LibusbInterface{{std::move(setting)}});
    return config;
}

} // namespace

TEST(LibusbDataLink, InstallsFirmwareThroughTheFactory)
{
    LibraryBench bench;
    sim::Probe& probe = plugLibusbProbe(bench, 16, "0412ABCD");

    std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(bench.deviceInfo(probe), true, false));
    ASSERT_TRUE(dynamic_cast<UsbQuorvaneLibusbDataLink*>(link.get()));
    // The libusb link starts at 10000, unlike the 1000 of the base class.
    EXPECT_EQ(link->timeout(), 10000);
    link->setTimeout(60000);
    linktest::installImage(link.get(), probe);

    link.reset();
    EXPECT_EQ(sim::libusbOpenHandles(), 0u);
    EXPECT_TRUE(called("release_interface 0"));
}

TEST(LibusbDataLink, BothOptionsBuildTheLibusbLinkAndNeverTryWinUsb)
{
    LibraryBench bench;
    sim::Probe& probe = plugLibusbProbe(bench, 16, "0412ABCD");
    UsbDeviceInfo info = bench.deviceInfo(probe);
    // The probe is also reachable through WinUSB, so the choice of libusb is a real preference and
    // not the lack of an alternative.
    info.path = sim::attachWinUsb(probe);

    std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(info, true, true));

    EXPECT_TRUE(dynamic_cast<UsbQuorvaneLibusbDataLink*>(link.get()));
    for (const emu::ModuleLoad& load : emu::moduleLoads())
        EXPECT_NE(load.fileName, "winusb.dll");
    EXPECT_TRUE(sim::winUsbCalls().empty());
}

TEST(LibusbDataLink, MatchesVendorProductAndExactSerialInListOrder)
{
    struct Case {
        UsbDeviceInfo wanted;
        const char* opened; // serial of the probe the link holds, or null: "cannot find USB device"
        // The expected open calls. Devices with another product id show up too, since each one is
        // opened before it is compared: product 4 is reached only after AAA1 and BBB2.
        std::vector<std::string> opens;
    };
    const Case cases[] = {
        {record(16, ""), "AAA1", {"open AAA1"}}, // the first listed; the search stops there
        {record(16, "BBB2"), "BBB2", {"open AAA1", "open BBB2"}},
        {record(4, ""), "CCC3", {"open AAA1", "open BBB2", "open CCC3"}},
        {record(16, "bbb2"), nullptr, {}},
        {record(16, "BBB"), nullptr, {}},
        {record(16, "BBB22"), nullptr, {}},
        {record(16, "DDD4"), nullptr, {}},    // lists no serial string
        {record(16, "garbage"), nullptr, {}}, // its serial cannot be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted.serial + "/" + std::to_string(c.wanted.productId));
        LibraryBench bench;
        plugLibusbProbe(bench, 16, "AAA1");
        plugLibusbProbe(bench, 16, "BBB2", {.bus = 1});
        plugLibusbProbe(bench, 4, "CCC3", {.bus = 1});
        // These last two can never match a given serial: one has no serial string and the other
        // fails when it is read.
        plugLibusbProbe(bench, 16, "DDD4", {.serialString = false, .bus = 1});
        plugLibusbProbe(bench, 16, "EEE5", {.bus = 1, .serialReadFails = true});

        // Rows without a match check only the error and the closed handles; their empty opens list
        // is not compared.
        if (!c.opened) {
            EXPECT_EQ(linktest::thrownText([&] { UsbQuorvaneLibusbDataLink link(c.wanted); }),
                      "cannot find USB device");
            EXPECT_EQ(sim::libusbOpenHandles(), 0u);
            continue;
        }
        UsbQuorvaneLibusbDataLink link(c.wanted);
        EXPECT_EQ(callsStartingWith("open "), c.opens);
        EXPECT_EQ(sim::libusbOpenHandles(), 1u);
        // Every device looked at before the match is closed again.
        std::vector<std::string> closes;
        // The last open is the match and stays open, so the loop stops one short; i + 1 also
        // avoids underflow for an empty list. substr(5) cuts "open ", so opens of AAA1 and BBB2
        // expect just "close AAA1".
        for (std::size_t i = 0; i + 1 < c.opens.size(); ++i)
            closes.push_back("close " + c.opens[i].substr(5));
        EXPECT_EQ(callsStartingWith("close "), closes);
        // Claiming is the final step of the set-up, after the search has closed the devices it
        // passed over.
        EXPECT_EQ(sim::libusbCalls().back(), "claim_interface 0");
        EXPECT_FALSE(called(std::string("close ") + c.opened));
    }
}

// Shows what the interface kind decides: kind 0 takes the first IN and first OUT endpoint found,
// kind 256 looks for interface 2 and kind 257 for interface 0. If nothing is found, the link is
// still built with default endpoints, and for the latter two kinds nothing is claimed or released.
TEST(LibusbDataLink, ChoosesEndpointsAndClaimsByInterfaceKind)
{
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::vector<LibusbAltSetting> interfaces;
        // Expected endpoint addresses. The auxiliary one does not come from the descriptors: it is
        // 0x83 for kind 0 and 0x82 for the other kinds.
        int in, out, aux;
        std::vector<std::string> claims, releases;
    };
    const Case cases[] = {
        {"main path", 0, {{0, {{0x82}, {0x01}}}}, 0x82, 0x01, 0x83, {"claim_interface 0"}, {"release_interface 0"}},
        {"main path, first IN and first OUT",
         0,
         {{0, {{0x01}, {0x83}, {0x02}, {0x84}}}},
         0x83,
         0x01,
         0x83,
         {"claim_interface 0"},
         {"release_interface 0"}},
        {"main path, no endpoints", 0, {{0, {}}}, 0x81, 2, 0x83, {"claim_interface 0"}, {"release_interface 0"}},
        {"kind 256 claims interface 2",
         256,
         {{0, {{0x81}, {0x02}}}, {2, {{0x84}, {0x03}}}},
         0x84,
         0x03,
         0x82,
         {"claim_interface 2"},
         {"release_interface 2"}},
        {"kind 257 claims interface 0", 257, {{0, {{0x86}, {0x05}}}}, 0x86, 0x05, 0x82, {"claim_interface 0"},
         {"release_interface 0"}},
        {"kind 256 without interface 2", 256, {{0, {{0x86}, {0x05}}}}, 0x81, 2, 0x82, {}, {}},
        {"kind 257 without interface 0", 257, {{1, {{0x86}, {0x05}}}}, 0x81, 1, 0x82, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryBench bench;
        LibusbLayout layout;
        layout.configurations = {configurationWith(c.interfaces)};
        plugLibusbProbe(bench, 16, "0412ABCD", layout);

        {
            // The link sits in an inner scope so that its destructor has run before the release
            // calls are checked.
            UsbQuorvaneLibusbDataLink link(record(16, "", c.kind));
            EXPECT_EQ(link.linkState().inEndpoint, c.in);
            EXPECT_EQ(link.linkState().outEndpoint, c.out);
            EXPECT_EQ(link.linkState().auxInEndpoint, c.aux);
            EXPECT_EQ(callsStartingWith("claim_interface"), c.claims);
            // Only kind 0 selects a configuration; the other kinds use the device as it stands.
            EXPECT_EQ(callsStartingWith("set_configuration").size(), c.kind == 0 ? 1u : 0u);
        }
        EXPECT_EQ(callsStartingWith("release_interface"), c.releases);
        EXPECT_EQ(sim::libusbOpenHandles(), 0u);
    }
}

TEST(LibusbDataLink, ExtraInPipesReadTheirEndpoints)
{
    // The auxiliary pipe depends on the kind, while readEndpoint(2) reads 0x82 in both cases:
    // endpoint number 2 with the IN bit 0x80.
    const std::pair<std::uint32_t, const char*> cases[] = {{0, "bulk_read 0x83 8"}, {256, "bulk_read 0x82 8"}};
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        LibraryBench bench;
        plugLibusbProbe(bench, 16, "0412ABCD");
        UsbQuorvaneLibusbDataLink link(record(16, "", kind));
        std::uint8_t buffer[8];

        // Drops the set-up calls so that the log holds just the two reads.
        sim::clearLibusbCalls();
        EXPECT_LT(link.readAuxiliary(buffer, 8), 0); // nothing ever arrives there
        EXPECT_LT(link.readEndpoint(2, buffer, 8), 0);
        EXPECT_EQ(sim::libusbCalls(), (std::vector<std::string>{expected, "bulk_read 0x82 8"}));
    }
}

TEST(LibusbDataLink, SetUpFailuresCloseTheDevice)
{
    LibusbLayout noConfiguration;
    // Without this the layout would keep its default configuration.
    noConfiguration.configurations.clear();
    const std::pair<const char*, LibusbLayout> cases[] = {
        {"claim fails", {.claimFails = true}},
        {"configuration cannot be set", {.setConfigurationFails = true}},
        {"no configuration descriptors", noConfiguration},
    };
    for (const auto& [name, layout] : cases) {
        for (std::uint32_t kind : {0u, 257u}) {
            SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
            LibraryBench bench;
            plugLibusbProbe(bench, 16, "0412ABCD", layout);

            const std::string thrown =
                linktest::thrownText([&] { UsbQuorvaneLibusbDataLink link(record(16, "0412ABCD", kind)); });

            // Kind 257 selects no configuration, so a refused one does not matter there.
            const bool fails = !(kind == 257 && layout.setConfigurationFails);
            EXPECT_EQ(thrown, fails ? cannotInitialise : "<no exception>");
            EXPECT_EQ(sim::libusbOpenHandles(), 0u);
            // C++ runs no destructor for an object whose own constructor threw, so the failing
            // set-up has to close the device before the exception leaves.
            EXPECT_EQ(sim::libusbCalls().back(), "close 0412ABCD");
        }
    }
}

TEST(LibusbDataLink, MissingLibraryFindsNoDevice)
{
    LibraryBench bench;
    plugLibusbProbe(bench, 16, "0412ABCD");
    emu::withholdModule("libusb0.dll");

    // A missing library is reported like an empty device list, not with the message for a failed
    // set-up.
    EXPECT_EQ(linktest::thrownText([&] { UsbQuorvaneLibusbDataLink link(record(16, "")); }),
              "cannot find USB device");
    EXPECT_TRUE(sim::libusbCalls().empty());
    EXPECT_EQ(emu::loadedModuleCount(), 0u);
}

TEST(LibusbDataLink, LibraryIsBoundOnceFromTheProgramsFolder)
{
    LibraryBench bench;
    plugLibusbProbe(bench, 16, "0412ABCD");
    char before[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, before);
    // Withholding an entry point that the link never calls must not stop it from working.
    emu::withholdEntryPoint("libusb0.dll", "usb_control_msg"); // bound but never called

    for (int i = 0; i < 2; ++i)
        UsbQuorvaneLibusbDataLink link(record(16, ""));

    char after[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, after);
    EXPECT_STREQ(after, before);
    const std::vector<emu::ModuleLoad> loads = emu::moduleLoads();
    // Each construction loads the library again, yet the reference count below stays at one, so
    // the second load's reference is given back.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].fileName, "libusb0.dll");
    // The current directory is switched to the program's folder for the load only; the comparison
    // above shows that it is restored.
    EXPECT_EQ(loads[0].currentDirectory, "C:\\Program Files\\Quorvane\\Quorvane Update");
    EXPECT_EQ(emu::moduleReferences("libusb0.dll"), 1u); // never unloaded, held once
    EXPECT_EQ(callsStartingWith("init").size(), 2u);
}

TEST(LibusbDataLink, LaterBindWithoutTheLibraryKeepsTheEarlierBinding)
{
    LibraryBench bench;
    plugLibusbProbe(bench, 16, "0412ABCD");
    { UsbQuorvaneLibusbDataLink first(record(16, "")); }
    // Withheld only after the first link has bound the library, so the second must work with the
    // functions already found.
    emu::withholdModule("libusb0.dll");

    UsbQuorvaneLibusbDataLink second(record(16, ""));
    LoaderInfo info;
    // A real exchange with the loader proves that the kept functions still work, not merely that
    // construction succeeded.
    loaderGetInfo(&second, info);
    EXPECT_EQ(info.loaderMajor, sim::BootLoader::loaderVersionMajor);
}

TEST(LibusbBinding, LoadsBesideTheProgramWithBackslashesAndComesBack)
{
    LibraryBench bench;
    struct Case {
        const char* program;
        const char* name;
        const char* requested;
        const char* folderDuringLoad;
    };
    // Forward slashes in the name become backslashes before loading. For a program in the drive
    // root the folder keeps its trailing backslash, because on Windows a bare "C:" means the
    // current directory of that drive.
    const Case cases[] = {
        {R"(C:\Tools\Probe Kit\probe.exe)", "libusb0.dll", "libusb0.dll", R"(C:\Tools\Probe Kit)"},
        {R"(C:\Tools\probe.exe)", "usb/x64/libusb0.dll", R"(usb\x64\libusb0.dll)", R"(C:\Tools)"},
        {R"(C:\probe.exe)", "libusb0.dll", "libusb0.dll", R"(C:\)"},
        // A program name without a folder: the load happens where the program stands.
        {"probe.exe", "usb/libusb0.dll", R"(usb\libusb0.dll)", R"(D:\Work)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        emu::setProgramFileName(c.program);
        // Starts every case from a folder that differs from the program's, so a load that failed
        // to switch or to come back would show.
        ASSERT_TRUE(SetCurrentDirectoryA(R"(D:\Work)"));

        HMODULE module = loadLibraryBesideProgram(c.name);

        ASSERT_NE(module, nullptr);
        const emu::ModuleLoad load = emu::moduleLoads().back();
        EXPECT_EQ(load.requestedName, c.requested);
        EXPECT_EQ(load.currentDirectory, c.folderDuringLoad);
        char after[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, after);
        EXPECT_STREQ(after, R"(D:\Work)");
        // The caller holds the module reference and has to release it.
        FreeLibrary(module);
    }
    emu::resetModules();
}

TEST(LibusbDataLink, FailedTransfersThrowOrAnswerNegative)
{
    LibraryBench bench;
    sim::Probe& probe = plugLibusbProbe(bench, 16, "0412ABCD");
    UsbQuorvaneLibusbDataLink link(record(16, ""));
    link.setTimeout(2000);
    // The probe stays plugged in but no longer answers, so read waits out the full 2000 ms before
    // it throws.
    probe.faults().silent = true;
    std::uint8_t buffer[4] = {};

    const std::int64_t start = bench.nowMs();
    EXPECT_EQ(linktest::thrownText([&] { link.read(buffer, 2); }), "read operation failed");
    EXPECT_EQ(bench.nowMs() - start, 2000);
    // The raw variants report the same failures as a negative result instead of an exception.
    EXPECT_LT(link.readRaw(buffer, 2), 0);

    bench.unplug(probe);
    EXPECT_EQ(linktest::thrownText([&] { link.write(buffer, 4); }), "write operation failed");
    EXPECT_LT(link.writeRaw(buffer, 4), 0);
}
