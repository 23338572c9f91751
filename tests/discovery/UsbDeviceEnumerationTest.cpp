// Enumeration over the emulated SetupAPI, fed by a provider that lists exactly the
// interfaces a case needs; and the vendor/product filter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/Emulation.h"

namespace {

// Feeds enumerateUsbDevices from a provider with a hand-written interface list and compares the
// records that come back, their order and their number. The fixture installs the provider before
// each test and restores the earlier one afterwards; a test fills the list, sets faults if it
// wants them, and then walks. Because the results keep the list's order, an interface that was
// skipped shows as a gap in the serials. The filter is tested on hand-built records, without a
// provider.
constexpr GUID usbDeviceClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID makerClass1{QUORVANE_INTERFACE_GUID_1_INIT};
constexpr GUID makerClass2{QUORVANE_INTERFACE_GUID_2_INIT};

// Answers for a single interface class and refuses every open, so a walk here has only the listed
// data to work with.
class ListedInterfaces : public emu::DeviceProvider {
public:
    GUID listedClass = usbDeviceClass;
    std::vector<emu::InterfaceRecord> records;

    std::vector<emu::InterfaceRecord> interfaces(const GUID& classGuid) override
    {
        // Any other class gives an empty list; a walk of the wrong class therefore shows as zero
        // records.
        return classGuid == listedClass ? records : std::vector<emu::InterfaceRecord>{};
    }
    std::unique_ptr<emu::DeviceFile> open(const std::string&, DWORD, DWORD, DWORD& error) override
    {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
};

emu::InterfaceRecord listed(std::string instanceId, std::string path)
{
    // These three texts must equal the ones device() fills in, or the comparison of whole records
    // fails.
    return {std::move(instanceId), std::move(path), "Maker", "Probe", "{driver}\\0001"};
}

// Builds an expected record. The interface kind keeps its default, which fits walks of kind 0.
UsbDeviceInfo device(std::uint16_t vid, std::uint16_t pid, std::string serial, std::string path)
{
    UsbDeviceInfo d;
    d.vendorId = vid;
    d.productId = pid;
    d.serial = std::move(serial);
    d.manufacturer = "Maker";
    d.description = "Probe";
    d.path = std::move(path);
    d.driverKey = "{driver}\\0001";
    return d;
}

std::vector<std::string> serialsOf(const std::vector<UsbDeviceInfo>& devices)
{
    std::vector<std::string> serials;
    for (const UsbDeviceInfo& d : devices)
        serials.push_back(d.serialNumber());
    return serials;
}

class UsbDeviceEnumerationTest : public testing::Test {
protected:
    // The provider is process-wide; the one that was installed is kept so that TearDown can put it
    // back.
    void SetUp() override { previous = emu::setDeviceProvider(&provider); }
    void TearDown() override
    {
        // Faults are process-wide as well and would spoil the walks of the next test.
        emu::setInterfaceFaults({});
        EXPECT_EQ(emu::openHandleCount(), 0u) << "the device information set stayed open";
        emu::setDeviceProvider(previous);
    }

    ListedInterfaces provider;
    emu::DeviceProvider* previous = nullptr;
};

TEST_F(UsbDeviceEnumerationTest, GivesOneRecordPerParsableInterfaceInWalkOrder)
{
    // Eight interfaces are listed and six records expected. "d" has no third part and so no serial
    // position. The identifier of "h" is 22 characters of prefix plus 90 of serial, 112 in all,
    // and does not fit in 100 bytes.
    provider.records = {
        listed(R"(USB\VID_1234&PID_0005\AB12CD34)", R"(\\?\usb#a)"),
        listed(R"(USB\VID_1234&PID_0005\6&2C1F0A7&0&3)", R"(\\?\usb#b)"),
        listed(R"(USB\Vid_1234&Pid_0005\x)", R"(\\?\usb#c)"),
        listed(R"(USB\VID_1234&PID_0005)", R"(\\?\usb#d)"),
        listed(R"(USB\VID_12&PID_0005\S)", R"(\\?\usb#e)"),
        listed(R"(USB\ROOT_VID_12\S)", R"(\\?\usb#f)"),
        listed(R"(USB\VID_1234&PID_0005\AB12CD34)", R"(\\?\usb#g)"), // same ids again: not merged
        listed("USB\\VID_1234&PID_0005\\" + std::string(90, 'L'), R"(\\?\usb#h)"), // id overflows 100 bytes
    };

    // Interface "b" stays in the list with an empty serial: a made-up serial is dropped, the
    // record is not.
    const std::vector<UsbDeviceInfo> expected = {
        device(0x1234, 5, "AB12CD34", R"(\\?\usb#a)"), device(0x1234, 5, "", R"(\\?\usb#b)"),
        device(0x1234, 5, "x", R"(\\?\usb#c)"),        device(0x12, 5, "S", R"(\\?\usb#e)"),
        device(0, 0, "S", R"(\\?\usb#f)"),             device(0x1234, 5, "AB12CD34", R"(\\?\usb#g)"),
    };
    EXPECT_EQ(enumerateUsbDevices(0), expected);
}

TEST_F(UsbDeviceEnumerationTest, AbsentPropertiesGiveEmptyStrings)
{
    // The first interface lacks the three properties, the second has them as empty texts; the
    // records must not differ in this.
    provider.records = {{R"(USB\VID_1234&PID_0010\P1)", R"(\\?\usb#p1)", std::nullopt, std::nullopt, std::nullopt},
                        {R"(USB\VID_1234&PID_0010\P2)", R"(\\?\usb#p2)", "", "", ""}};

    const std::vector<UsbDeviceInfo> found = enumerateUsbDevices(0);

    ASSERT_EQ(found.size(), 2u);
    for (const UsbDeviceInfo& d : found) {
        EXPECT_EQ(d.manufacturer, "");
        EXPECT_EQ(d.description, "");
        EXPECT_EQ(d.driverKey, "");
        EXPECT_EQ(d.interfaceKind, 0u);
    }
}

TEST_F(UsbDeviceEnumerationTest, ExaminesAtMost127Interfaces)
{
    // Three more than the limit, with the index as serial: the records kept are S0 to S126, and
    // S127 to S129 are never reached.
    for (int i = 0; i < 130; ++i)
        provider.records.push_back(listed("USB\\VID_1234&PID_0005\\S" + std::to_string(i), "\\\\?\\usb#" + std::to_string(i)));

    const std::vector<UsbDeviceInfo> found = enumerateUsbDevices(0);

    ASSERT_EQ(found.size(), 127u);
    EXPECT_EQ(found.front().serialNumber(), "S0");
    EXPECT_EQ(found.back().serialNumber(), "S126");
}

TEST_F(UsbDeviceEnumerationTest, AnInterfaceThatCannotBeReadIsSkippedAndTheWalkGoesOn)
{
    for (const char* serial : {"S0", "S1", "S2", "S3", "S4", "S5"})
        provider.records.push_back(listed(std::string(R"(USB\VID_1234&PID_0005\)") + serial,
                                          std::string(R"(\\?\usb#)") + serial));
    // One byte less than the structure's size is the largest size that must still be turned down,
    // so 0 and fixedPart - 1 cover both ends of the bad range.
    constexpr auto fixedPart = static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    std::map<DWORD, emu::InterfaceFault> faults;
    // The keys are positions in the list, so faults 1 to 4 hit S1 to S4. S5 has none and proves
    // that the walk went on after the last of them.
    faults[1].enumerationError = ERROR_INVALID_DATA;     // not the end of the list
    faults[2].detailError = ERROR_INVALID_USER_BUFFER;   // the call with the buffer fails
    faults[3].detailSize = 0;                            // sizes that do not hold the
    faults[4].detailSize = fixedPart - 1;                // detail's fixed part
    emu::setInterfaceFaults(faults);

    EXPECT_EQ(serialsOf(enumerateUsbDevices(0)), (std::vector<std::string>{"S0", "S5"}));
}

TEST_F(UsbDeviceEnumerationTest, KindChoosesTheInterfaceClass)
{
    provider.records = {listed(R"(USB\VID_1234&PID_0005\K)", R"(\\?\usb#k)")};
    // Each class is paired with the kinds that walk it. Only 256 and 257 choose a maker's class;
    // other values, negative ones included, fall back to the USB device class.
    const std::pair<GUID, std::vector<std::int32_t>> cases[] = {
        {usbDeviceClass, {0, 1, 99, -1}},
        {makerClass1, {256}},
        {makerClass2, {257}},
    };
    for (const auto& [listedClass, kinds] : cases) {
        provider.listedClass = listedClass;
        // All six kinds are tried against each class, so a kind that walked a second class as well
        // would fail too.
        for (const std::int32_t kind : {0, 256, 257, 1, 99, -1}) {
            const bool walksListed = std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
            EXPECT_EQ(enumerateUsbDevices(kind).size(), walksListed ? 1u : 0u) << "kind " << kind;
        }
    }
}

TEST_F(UsbDeviceEnumerationTest, NoDevicesGiveAnEmptyList)
{
    EXPECT_TRUE(enumerateUsbDevices(0).empty());
    EXPECT_TRUE(filterUsbDevices(enumerateUsbDevices(0), 0x1234, -1).empty());
    // Without a provider the walk must also end in an empty list. TearDown restores the earlier
    // provider whatever is set here.
    emu::setDeviceProvider(nullptr);
    EXPECT_TRUE(enumerateUsbDevices(0).empty());
}

TEST(FilterUsbDevices, KeepsMatchingRecordsInInputOrder)
{
    const std::vector<UsbDeviceInfo> all = {
        device(0x3A7C, 16, "a", "pa"), device(0x1234, 16, "b", "pb"), device(0x3A7C, 3, "c", "pc"),
        device(0x3A7C, 16, "d", "pd"), device(0xFFFF, 0xFFFF, "e", "pe"),
    };
    struct Case {
        // Wider than the 16-bit ids, so that -1 for "any" stays distinct from the real id 0xFFFF,
        // which must keep only "e".
        std::int32_t vendorId, productId;
        std::vector<std::string> kept;
    };
    // Both conditions must hold: 0x3A7C with 16 drops "b" for its vendor and "c" for its product.
    // Zero is an id like any other and matches nothing here.
    const Case cases[] = {
        {-1, -1, {"a", "b", "c", "d", "e"}},
        {0x3A7C, -1, {"a", "c", "d"}},
        {0x3A7C, 16, {"a", "d"}},
        {-1, 16, {"a", "b", "d"}},
        {0xFFFF, 0xFFFF, {"e"}},
        {0x13A7C, -1, {}}, // not truncated to 16 bits
        {0, -1, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serialsOf(filterUsbDevices(all, c.vendorId, c.productId)), c.kept)
            << std::hex << c.vendorId << " " << c.productId;
}

} // namespace
