// The bus as enumeration sees it: interface paths in Windows' form, the classes a
// probe is listed under, raw instance identifiers, absent properties, many devices.
#include <gtest/gtest.h>

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "support/SimBench.h"

namespace {

// Plugs simulated probes and checks what enumerateUsbDevices makes of them, field by field. The
// argument picks the interface class that is walked: 0 finds the plugged probes, 256 and 257 only
// those with the maker's interfaces. Records come back in the order of plugging, which the tests
// rely on when they index the result.
TEST(UsbBus, ListsProbesWithWindowsStylePathsAndProperties)
{
    testsupport::SimBench bench;
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 16, .serial = "0412ABCD"});
    const auto devices = enumerateUsbDevices(0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], testsupport::SimBench::deviceInfo(probe));
    // Product 16 appears as four hex digits, 0010, and the serial is lower-cased in the path.
    EXPECT_EQ(devices[0].devicePath(), "\\\\?\\usb#vid_3a7c&pid_0010#0412abcd#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_EQ(devices[0].vendorId, buildconstants::quorvaneVendorId);
    EXPECT_EQ(devices[0].manufacturer, "Quorvane");
    EXPECT_FALSE(devices[0].driverKey.empty());

    probe.faults().silent = true; // knobs don't change identity
    bench.unplug(probe);
    EXPECT_TRUE(enumerateUsbDevices(0).empty());
    bench.replug(probe);
    EXPECT_EQ(enumerateUsbDevices(0).size(), 1u);
    EXPECT_EQ(emu::openHandleCount(), 0u) << "each walk releases its device information set";
}

TEST(UsbBus, MakerInterfaceClassesAreListedOnlyWhenAsked)
{
    testsupport::SimBench bench;
    bench.plug(sim::ProbeSpec{.productId = 16, .serial = "A"});
    sim::Probe& both = bench.plug(sim::ProbeSpec{.productId = 6, .serial = "B", .makerInterfaces = true});
    for (const std::int32_t kind : {256, 257}) {
        const auto devices = enumerateUsbDevices(kind);
        ASSERT_EQ(devices.size(), 1u) << kind;
        EXPECT_EQ(devices[0].serialNumber(), "B");
        // The same probe is listed under another path here than the one its pipes are opened by,
        // so paths of different classes can't be compared to recognise a probe.
        EXPECT_NE(devices[0].devicePath(), both.devicePath()) << "a path of its own class";
    }
    EXPECT_EQ(enumerateUsbDevices(0).size(), 2u);
}

TEST(UsbBus, ServesRawInstanceIdentifiersAndAbsentProperties)
{
    testsupport::SimBench bench;
    // Four identifiers but three records: the second has no third component and is skipped, so
    // devices[1] below is the ROOT_VID_12 entry and devices[2] the last one. Mixed-case Vid and
    // Pid are still read, as product 5 shows.
    const char* ids[] = {"USB\\Vid_1234&Pid_0005\\x", "USB\\VID_1234&PID_0005", "USB\\ROOT_VID_12\\S",
                         "USB\\VID_3A7C&PID_0003\\6&2C1F0A7&0&3"};
    for (const char* id : ids)
        bench.plug(sim::ProbeSpec{.serial = id, .instanceId = std::string(id), .manufacturer = std::nullopt,
                                  .description = std::nullopt, .driverKey = std::nullopt});
    const auto devices = enumerateUsbDevices(0);
    ASSERT_EQ(devices.size(), 3u) << "an identifier of two components gives no record";
    EXPECT_EQ(devices[0].productId, 5);
    EXPECT_EQ(devices[0].serialNumber(), "x");
    EXPECT_EQ(devices[1].vendorId, 0);
    EXPECT_EQ(devices[2].serialNumber(), "") << "a serial with '&' as its second character is none";
    // An absent property reads as an empty string, not as a missing record.
    for (const auto& device : devices) {
        EXPECT_TRUE(device.manufacturer.empty());
        EXPECT_TRUE(device.description.empty());
        EXPECT_TRUE(device.driverKey.empty());
    }
}

TEST(UsbBus, CarriesMoreInterfacesThanAWalkExamines)
{
    testsupport::SimBench bench;
    for (int i = 0; i < 130; ++i)
        bench.plug(sim::ProbeSpec{.productId = 99, .serial = "S" + std::to_string(i)});
    const auto devices = enumerateUsbDevices(0);
    // The walk stops after 127 interfaces, so of S0 to S129 the last one listed is S126 and three
    // are left out without an error.
    EXPECT_EQ(devices.size(), 127u);
    EXPECT_EQ(devices.back().serialNumber(), "S126");
}

} // namespace
