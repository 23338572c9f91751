// The emulated SetupAPI walk: snapshots, member indices, size queries and the size
// fields, instance ids and registry properties.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/FakeDevice.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"

namespace {

// Drives the emulated SetupDi calls against a fake provider holding two records, and checks the
// error codes as closely as the results. The fixture installs the provider, then opens a set over
// it, so each test begins with both records in the set. Tests pick a member by index, pass its
// interface data to the detail call, and use the device info that call fills to ask for instance
// ids and properties. Open handles and the current provider outlive a single test, so the fixture
// resets both.
constexpr GUID someClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

struct SetupApi : ::testing::Test {
    SetupApi()
    {
        // Handles left open by an earlier test would upset the exact openHandleCount() checks.
        emu::closeAllHandles();
        provider.records = {
            {"USB\\VID_3A7C&PID_0010\\0412ABCD", "\\\\?\\usb#vid_3a7c&pid_0010#0412abcd#{x}", "Quorvane", "Probe", "{k}\\0001"},
            {"USB\\VID_1234&PID_0005", "\\\\?\\p2", std::nullopt, std::nullopt, std::nullopt},
        };
        // The provider has to be in place before the set is opened, because the set takes its
        // records at that moment.
        previous = emu::setDeviceProvider(&provider);
        set = SetupDiGetClassDevsA(&someClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    ~SetupApi() override
    {
        emu::closeAllHandles();
        // The provider is a member and dies after this body, so the emulation must stop pointing
        // at it first.
        emu::setDeviceProvider(previous);
    }

    // Member index -> interface data, or the error.
    DWORD enumerate(DWORD index, SP_DEVICE_INTERFACE_DATA& data)
    {
        data = {};
        data.cbSize = sizeof data;
        // The error is read only on failure, since a successful call need not reset it.
        return SetupDiEnumDeviceInterfaces(set, nullptr, &someClass, index, &data) ? ERROR_SUCCESS : GetLastError();
    }

    platformtest::FakeProvider provider;
    emu::DeviceProvider* previous = nullptr;
    HDEVINFO set = INVALID_HANDLE_VALUE;
};

TEST_F(SetupApi, WalksASnapshotUntilNoMoreItems)
{
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(emu::openHandleCount(), 1u) << "the set is a handle";
    provider.records.clear(); // later changes do not reach an existing set
    SP_DEVICE_INTERFACE_DATA data;
    EXPECT_EQ(enumerate(0, data), ERROR_SUCCESS);
    EXPECT_TRUE(data.InterfaceClassGuid == someClass);
    EXPECT_EQ(enumerate(1, data), ERROR_SUCCESS);
    // Two records give indices 0 and 1, so 2 is the first past the end. A set reading the provider
    // live would have failed at index 0 already, the records being cleared.
    EXPECT_EQ(enumerate(2, data), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(emu::openHandleCount(), 0u);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, AHandleOfAnotherKindIsNoSet)
{
    // An open handle, so the refusals below must come from its kind and not from a stale value.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    SP_DEVICE_INTERFACE_DATA data;
    data = {};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(event, nullptr, &someClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event)) << "the event stays open";
}

TEST_F(SetupApi, DetailNeedsASizeQueryAndAValidSizeField)
{
    SP_DEVICE_INTERFACE_DATA data;
    ASSERT_EQ(enumerate(0, data), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    // Counted from where DevicePath starts, not from sizeof the structure, which may include
    // padding: 4 + 38 characters + 1 terminator = 43.
    ASSERT_EQ(size, pathOffset + provider.records[0].devicePath.size() + 1);

    // The size field and the buffer length vary separately, because each has its own error: a
    // wrong cbSize in a large enough buffer, or a right one in a buffer one byte short.
    struct Case {
        DWORD cbSize;
        DWORD bufferSize;
        DWORD error;
    };
    const Case cases[] = {
        {5, size, ERROR_SUCCESS},                // the fixed part in a 32-bit build
        {8, size, ERROR_SUCCESS},                // ... in a 64-bit build
        {6, size, ERROR_INVALID_USER_BUFFER},
        {static_cast<DWORD>(size), size, ERROR_INVALID_USER_BUFFER},
        {5, size - 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cbSize);
        // No byte is zero beforehand, so the string comparison holds only if the call writes the
        // terminator itself.
        std::vector<char> buffer(size + 8, 'x');
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = c.cbSize;
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof devInfo;
        const BOOL ok = SetupDiGetDeviceInterfaceDetailA(set, &data, detail, c.bufferSize, nullptr, &devInfo);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.error);
        if (ok) {
            EXPECT_STREQ(buffer.data() + pathOffset, provider.records[0].devicePath.c_str());
        }
    }
}

TEST_F(SetupApi, InstanceIdsAndPropertiesFollowTheSizeRules)
{
    SP_DEVICE_INTERFACE_DATA data;
    SP_DEVINFO_DATA devInfo[2];
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_EQ(enumerate(i, data), ERROR_SUCCESS);
        char path[256];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(path);
        detail->cbSize = 5;
        devInfo[i] = {};
        // 4 for cbSize, 16 for the GUID, 4 for DevInst and 4 for a 32-bit pointer; with 64-bit
        // pointers sizeof would give 32.
        devInfo[i].cbSize = 28; // as a 32-bit build fills it
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof path, nullptr, &devInfo[i]));
    }

    char id[100];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &devInfo[0], id, sizeof id, nullptr));
    EXPECT_STREQ(id, "USB\\VID_3A7C&PID_0010\\0412ABCD");
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &devInfo[0], id, 10, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // 30 characters and the terminator, reported in full although only 10 bytes were offered.
    EXPECT_EQ(required, 31u);

    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &devInfo[0], SPDRP_MFG, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(size, 9u);
    std::vector<BYTE> text(size);
    DWORD type = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &devInfo[0], SPDRP_MFG, &type, text.data(), size, &size));
    EXPECT_STREQ(reinterpret_cast<char*>(text.data()), "Quorvane");
    EXPECT_EQ(type, REG_SZ);

    for (DWORD property : {SPDRP_MFG, SPDRP_DEVICEDESC, SPDRP_DRIVER}) {
        // A value the call has to overwrite, as an absent property must report 0. The second
        // record has none of the three strings; a present one would give ERROR_INSUFFICIENT_BUFFER
        // here, as it did for the first device.
        size = 77;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &devInfo[1], property, nullptr, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << "absent property " << property;
        EXPECT_EQ(size, 0u);
    }
}

} // namespace
