// The HID strings step of enumeration, over simulated HID interfaces and hid.dll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/HidLibrary.h"
#include "discovery/HidStrings.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "platform/emulated/Modules.h"
#include "sim/HidDevice.h"
#include "sim/HidDll.h"
#include "sim/SimulatedLibraries.h"
#include "support/SimBench.h"

namespace {

// Walks the HID interface class over one simulated probe and checks whose strings end up in the
// record: those the device reports or those the registry holds. A HidBench starts by unbinding
// hid.dll and resetting the module records, so that no binding from an earlier test carries over;
// plugHid then lists the probe and onlyHidRecord walks and returns its record. The tests build the
// bench first, withhold modules or entry points next and walk last. Handle, request and module
// counts show what a walk opened, asked for and kept.
class HidBench : public testsupport::SimBench {
public:
    HidBench()
    {
        sim::provideSimulatedLibraries();
        // Binding and module records outlive a test, and the tests below count loads and
        // references from a fresh start.
        unbindHidLibraryForTesting();
        emu::resetModules();
    }
    // What a test withholds would otherwise stay withheld for the next one.
    ~HidBench() { emu::clearWithheldModules(); }
    HidBench(const HidBench&) = delete;
    HidBench& operator=(const HidBench&) = delete;

    // One probe with serial "0412ABCD" in its instance identifier and the registry's
    // "Quorvane" / "Quorvane JTAG/SWD Probe", listed under HID with these strings.
    void plugHid(sim::HidDeviceStrings strings)
    {
        sim::attachHid(plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD"}), std::move(strings));
    }

    static UsbDeviceInfo onlyHidRecord()
    {
        std::vector<UsbDeviceInfo> records = enumerateUsbDevices(usbInterfaceKindHid);
        EXPECT_EQ(records.size(), 1u);
        // EXPECT_EQ does not end the function, so an empty result must not reach front().
        return records.empty() ? UsbDeviceInfo{} : records.front();
    }
};

struct Expected {
    std::string manufacturer, description, serial;
};

} // namespace

TEST(HidStrings, DeviceStringsReplaceRegistryOnesWhenTheyQualify)
{
    const std::u16string fullBuffer(512, u'Z');
    struct Case {
        const char* name;
        // The last member counts the opens to refuse: 0 none, 1 the exclusive one, 2 the shared
        // retry as well.
        sim::HidDeviceStrings strings;
        Expected expected;
    };
    const Case cases[] = {
        {"all three read", {u"Acme", u"Debug Probe", u"HS-77", 0}, {"Acme", "Debug Probe", "HS-77"}},
        {"serial beyond Latin-1 keeps the instance serial",
         {u"Acme", u"Debug Probe", u"\u0141ABC", 0},
         {"Acme", "Debug Probe", "0412ABCD"}},
        {"Latin-1 serial is narrowed", {u"Acme", u"P", u"\u00e9x", 0}, {"Acme", "P", "\xe9x"}},
        {"failing requests keep the registry's texts",
         {std::nullopt, std::nullopt, std::nullopt, 0},
         {"Quorvane", "Quorvane JTAG/SWD Probe", "0412ABCD"}},
        {"exclusive open refused, shared open works", {u"Acme", u"P", u"S", 1}, {"Acme", "P", "S"}},
        {"both opens refused", {u"Acme", u"P", u"S", 2}, {"Quorvane", "Quorvane JTAG/SWD Probe", "0412ABCD"}},
        {"a string filling the whole buffer", {u"Acme", fullBuffer, u"S", 0}, {"Acme", std::string(512, 'Z'), "S"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench per case, so each walk sees its own device and binds the library anew.
        HidBench bench;
        bench.plugHid(c.strings);

        const UsbDeviceInfo record = HidBench::onlyHidRecord();

        EXPECT_EQ(record.manufacturer, c.expected.manufacturer);
        EXPECT_EQ(record.description, c.expected.description);
        EXPECT_EQ(record.serialNumber(), c.expected.serial);
        // Holds for the refused opens and failing requests too: no path through the walk may keep
        // a device handle.
        EXPECT_EQ(emu::openHandleCount(), 0u);
    }
}

TEST(HidStrings, OnlyTheHidWalkOpensDevices)
{
    HidBench bench;
    bench.plugHid({u"Acme", u"P", u"S", 0});
    // Taken as a baseline, so that requests made before this walk do not count.
    const std::size_t before = sim::hidStringRequests();

    const std::vector<UsbDeviceInfo> records = enumerateUsbDevices(0);

    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].manufacturer, "Quorvane");
    EXPECT_EQ(sim::hidStringRequests(), before);
    EXPECT_EQ(emu::moduleReferences("hid.dll"), 0u);
}

TEST(HidStrings, IncompleteLibraryIsReleasedAndTriedAgainOnTheNextWalk)
{
    HidBench bench;
    bench.plugHid({u"Acme", u"P", u"S", 0});
    // The module itself still loads; one entry point that cannot be found is enough for the walk
    // to do without the device's strings.
    emu::withholdEntryPoint("hid.dll", "HidP_GetCaps");
    const std::size_t before = sim::hidStringRequests();

    EXPECT_EQ(HidBench::onlyHidRecord().manufacturer, "Quorvane");
    EXPECT_EQ(HidBench::onlyHidRecord().manufacturer, "Quorvane");
    EXPECT_EQ(sim::hidStringRequests(), before);
    EXPECT_EQ(emu::moduleReferences("hid.dll"), 0u);
    EXPECT_EQ(emu::moduleLoads().size(), 2u); // one attempt per walk

    // With the entry point back, the next walk binds the library without any reset, which shows
    // that the earlier failures were not remembered.
    emu::clearWithheldModules();
    EXPECT_EQ(HidBench::onlyHidRecord().manufacturer, "Acme");
    EXPECT_TRUE(loadHidLibrary());
    EXPECT_EQ(emu::moduleReferences("hid.dll"), 1u); // bound once, kept for good
}

TEST(HidStrings, MissingLibraryLeavesRegistryStrings)
{
    HidBench bench;
    bench.plugHid({u"Acme", u"P", u"S", 0});
    emu::withholdModule("hid.dll");

    // A failed load is no error for the walk: the record still comes, with the serial from the
    // instance identifier.
    EXPECT_FALSE(loadHidLibrary());
    EXPECT_EQ(HidBench::onlyHidRecord().serialNumber(), "0412ABCD");
}
