// The SetupAPI calls of device enumeration, over a snapshot of the provider's interfaces.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/Emulation.h"
#include "platform/emulated/HandleTable.h"
#include "platform/win32.h"

namespace {

// The sizes a caller may put in the records' size fields: those of a 32-bit build
// and those of this build (a 64-bit build's detail fixed part is 8).
constexpr DWORD interfaceDataSize32 = 28;
constexpr DWORD devInfoDataSize32 = 28;
// This size counts the 4-byte size field plus the first path character, so it is not where the
// path starts; detailPathOffset is.
constexpr DWORD detailFixedSize32 = 5;
constexpr DWORD detailFixedSize64 = 8;
constexpr DWORD detailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr DWORD interfaceActiveFlag = 0x1;
// Devices found on the USB bus belong to the USB setup class.
constexpr GUID usbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// A device information set: the interfaces present when it was made.
class DeviceInfoSet : public emu::HandleObject {
public:
    // Takes the records over by value, so devices that come or go later do not change a set that
    // is already open; a caller needs a new set to see them.
    DeviceInfoSet(const GUID& guid, std::vector<emu::InterfaceRecord> present)
        : classGuid(guid), records(std::move(present))
    {
    }
    GUID classGuid;
    // The position here is what callers carry around, plus one, in their Reserved fields.
    // Reordering or removing entries would make those fields name other devices.
    std::vector<emu::InterfaceRecord> records;
};

// Shared by all sets rather than kept in each, so new faults also affect sets that are already
// open.
std::map<DWORD, emu::InterfaceFault>& interfaceFaults()
{
    static std::map<DWORD, emu::InterfaceFault> faults;
    return faults;
}

// The pointer leads into the shared map and is valid only until setInterfaceFaults replaces it.
const emu::InterfaceFault* faultAt(DWORD memberIndex)
{
    const auto found = interfaceFaults().find(memberIndex);
    return found == interfaceFaults().end() ? nullptr : &found->second;
}

std::shared_ptr<DeviceInfoSet> findSet(HDEVINFO handle)
{
    // The cast makes a handle of another kind, such as an event, fail just like an unknown one.
    // The returned share keeps the set alive while the caller uses it.
    auto set = emu::HandleTable::instance().find<DeviceInfoSet>(handle);
    if (!set)
        SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

bool validSize(DWORD size, DWORD size32, DWORD sizeHere)
{
    return size == size32 || size == sizeHere;
}

// The record a SP_DEVINFO_DATA or SP_DEVICE_INTERFACE_DATA names (1-based in Reserved).
const emu::InterfaceRecord* recordAt(const DeviceInfoSet& set, ULONG_PTR reserved)
{
    // Zero is refused because it is what a cleared block holds before any call has filled it. With
    // 3 records, 1 to 3 are valid.
    if (reserved == 0 || reserved > set.records.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set.records[reserved - 1];
}

const emu::InterfaceRecord* recordOfDevInfo(const DeviceInfoSet& set, const SP_DEVINFO_DATA* devInfo)
{
    if (devInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Checked before Reserved is read, since a wrong size means the block may not have the
    // expected layout.
    if (!validSize(devInfo->cbSize, devInfoDataSize32, sizeof(SP_DEVINFO_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    return recordAt(set, devInfo->Reserved);
}

// The record a device-data block of an open set names; the set's handle keeps it alive.
const emu::InterfaceRecord* recordOfDevInfo(HDEVINFO handle, const SP_DEVINFO_DATA* devInfo)
{
    const auto set = findSet(handle);
    return set ? recordOfDevInfo(*set, devInfo) : nullptr;
}

// Copies a text with its terminator into a caller buffer after a size check.
BOOL copyText(const std::string& text, char* buffer, DWORD bufferSize, PDWORD requiredSize)
{
    // The size includes the terminator, so "ABC" needs 4. It is reported before the buffer is
    // checked, which lets a caller pass a null buffer to learn the size and then call again.
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (requiredSize)
        *requiredSize = needed;
    if (buffer == nullptr || bufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), needed);
    return TRUE;
}

} // namespace

namespace emu {

void setInterfaceFaults(std::map<DWORD, InterfaceFault> byMemberIndex)
{
    // Replaces the whole map, so an empty one removes all faults. Keys are zero-based member
    // indexes, not the one-based numbers in Reserved.
    interfaceFaults() = std::move(byMemberIndex);
}

} // namespace emu

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags)
{
    if (classGuid == nullptr || enumerator != nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        // Only the interface walk of one class is served.
        SetLastError(ERROR_INVALID_PARAMETER);
        // Failure is INVALID_HANDLE_VALUE, not null, so callers have to compare with that.
        return INVALID_HANDLE_VALUE;
    }
    // Devices that were due to arrive or leave by now have done so.
    emu::Clock::instance().runDue();
    // Without a provider the list stays empty and the call still succeeds; the first enumeration
    // then ends with ERROR_NO_MORE_ITEMS.
    std::vector<emu::InterfaceRecord> records;
    if (emu::DeviceProvider* provider = emu::deviceProvider())
        records = provider->interfaces(*classGuid);
    // The table now holds the set, and the caller must release it with
    // SetupDiDestroyDeviceInfoList.
    return emu::HandleTable::instance().insert(std::make_shared<DeviceInfoSet>(*classGuid, std::move(records)));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, const GUID* interfaceClassGuid,
                                        DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    auto set = findSet(handle);
    if (!set)
        return FALSE;
    if (interfaceClassGuid == nullptr || interfaceData == nullptr || devInfo != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!validSize(interfaceData->cbSize, interfaceDataSize32, sizeof(SP_DEVICE_INTERFACE_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // This error is the normal end of a walk: callers raise memberIndex from 0 until they see it.
    // Asking for a class other than the set's ends the walk at once.
    if (!(*interfaceClassGuid == set->classGuid) || memberIndex >= set->records.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Comes after the range check, so a fault on an index past the last record never shows. It
    // fails this one index only; later indexes can still be read.
    if (const emu::InterfaceFault* fault = faultAt(memberIndex); fault && fault->enumerationError != ERROR_SUCCESS) {
        SetLastError(fault->enumerationError);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = set->classGuid;
    interfaceData->Flags = interfaceActiveFlag;
    // One-based, so index 0 is stored as 1 and recordAt can tell a filled block from a cleared
    // one.
    interfaceData->Reserved = memberIndex + 1;
    return TRUE;
}

// Meant to be called twice: first with a null detail and size 0 to learn the size, which fails
// with ERROR_INSUFFICIENT_BUFFER, then with a buffer of that size. All arguments are checked
// before anything is written.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA devInfo)
{
    auto set = findSet(handle);
    if (!set)
        return FALSE;
    if (interfaceData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const emu::InterfaceRecord* record = recordAt(*set, interfaceData->Reserved);
    if (!record)
        return FALSE;
    if ((detail == nullptr && detailSize != 0) ||
        (detail != nullptr && detail->cbSize != detailFixedSize32 && detail->cbSize != detailFixedSize64)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (devInfo != nullptr && !validSize(devInfo->cbSize, devInfoDataSize32, sizeof(SP_DEVINFO_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Back to the zero-based index that faults are keyed by. The subtraction cannot wrap, because
    // recordAt has already refused 0.
    const emu::InterfaceFault* fault = faultAt(static_cast<DWORD>(interfaceData->Reserved - 1));
    // Path offset, path and terminator: with the path at offset 4, a 50-character path needs 55
    // bytes.
    const auto needed = static_cast<DWORD>(detailPathOffset + record->devicePath.size() + 1);
    // A fault changes only the size reported, not the one checked below. If it reports too little,
    // a caller that allocates just that much fails again on its second call.
    if (requiredSize)
        *requiredSize = fault && fault->detailSize ? *fault->detailSize : needed;
    // Returns before devInfo is filled, so a call that only asks for the size leaves that block
    // untouched.
    if (detail == nullptr || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Copies by offset from the start of the block because DevicePath is declared with a single
    // element and the text runs on past it.
    std::memcpy(reinterpret_cast<char*>(detail) + detailPathOffset, record->devicePath.c_str(),
                record->devicePath.size() + 1);
    if (devInfo) {
        devInfo->ClassGuid = usbSetupClass;
        devInfo->DevInst = static_cast<DWORD>(interfaceData->Reserved);
        // Carries the same number over, so the instance ID and registry property calls find this
        // very record through recordOfDevInfo.
        devInfo->Reserved = interfaceData->Reserved;
    }
    // An injected failure comes after the copies: whatever the buffers hold, a failed
    // call's output is not to be used.
    if (fault && fault->detailError != ERROR_SUCCESS) {
        SetLastError(fault->detailError);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, LPSTR instanceId,
                                        DWORD instanceIdSize, PDWORD requiredSize)
{
    const emu::InterfaceRecord* record = recordOfDevInfo(handle, devInfo);
    if (!record)
        return FALSE;
    return copyText(record->instanceId, instanceId, instanceIdSize, requiredSize);
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, DWORD property,
                                              PDWORD propertyRegDataType, PBYTE propertyBuffer,
                                              DWORD propertyBufferSize, PDWORD requiredSize)
{
    const emu::InterfaceRecord* record = recordOfDevInfo(handle, devInfo);
    if (!record)
        return FALSE;
    // Two levels of absence: the pointer stays null for a property not served here, and the
    // optional is empty when this device lacks the value. Both end in ERROR_INVALID_DATA with a
    // required size of 0.
    const std::optional<std::string>* value = nullptr;
    switch (property) {
    case SPDRP_MFG: value = &record->manufacturer; break;
    case SPDRP_DEVICEDESC: value = &record->description; break;
    case SPDRP_DRIVER: value = &record->driverKey; break;
    default: break;
    }
    if (value == nullptr || !value->has_value()) {
        if (requiredSize)
            *requiredSize = 0;
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Written before the buffer is checked, so a call that only asks for the size learns the type
    // too.
    if (propertyRegDataType)
        *propertyRegDataType = REG_SZ;
    return copyText(**value, reinterpret_cast<char*>(propertyBuffer), propertyBufferSize, requiredSize);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    // The table's close would take a handle of any kind; this check keeps an event or device file
    // from being closed through this call.
    if (!findSet(handle))
        return FALSE;
    // Drops the table's share of the set. Record pointers obtained through this handle must not be
    // used afterwards.
    emu::HandleTable::instance().close(handle);
    return TRUE;
}
