// The SetupAPI walk over one device-interface class, and the vendor/product filter.
#include "discovery/UsbDeviceEnumeration.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "discovery/HidStrings.h"
#include "discovery/InstanceId.h"
#include "discovery/InterfaceClass.h"
#include "platform/win32.h"

namespace {

// Lists the present interfaces of one class in two stages: a SetupAPI walk gathers raw texts, then
// each identifier is parsed and its entry becomes a device record. Within one interface the order
// of calls matters, because reading the path also fills the device info that the identifier and
// property reads use. A failed path or identifier read drops the interface, while a failed
// property read only leaves an empty text. The filters work on finished lists and make no system
// calls.
constexpr DWORD instanceIdBufferSize = 100;
// The size the API expects in cbSize: the structure alone, not the buffer with the path. Padding
// can make it larger than the offset of DevicePath, so the text is located by that offset instead.
constexpr DWORD detailFixedPart = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
constexpr std::size_t devicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// What the walk collects for one interface before anything is parsed.
struct RawInterfaceEntry {
    std::string instanceId;
    std::optional<std::string> manufacturer;
    std::optional<std::string> description;
    std::string devicePath;
    std::optional<std::string> driverKey;
};

// The text in bytes[0..size) up to its terminator; never reads past size.
std::string terminatedText(const char* bytes, std::size_t size)
{
    const void* end = std::memchr(bytes, '\0', size);
    return std::string(bytes, end ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes) : size);
}

// A zeroed, 8-byte aligned buffer of a call's reported size: on the stack for the sizes
// the walk meets on every poll tick (paths and property texts), on the heap beyond.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t size)
    {
        if (size > sizeof small) {
            // Rounds up to whole 8-byte words: 513 bytes take 65 words, or 520 bytes. The resize
            // also zeroes them.
            large.resize((size + 7) / 8);
            data_ = large.data();
        } else {
            std::memset(small.data(), 0, size);
            data_ = small.data();
        }
    }
    // A copy's data_ would still point into the source object's storage.
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    std::uint64_t* data() { return data_; }

private:
    std::array<std::uint64_t, 64> small;
    std::vector<std::uint64_t> large;
    std::uint64_t* data_ = nullptr;
};

// Owns the device list handle for one walk and releases it on every way out of the scope. Copying
// is disabled because two owners would destroy the same list twice.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(const GUID& classGuid)
        : set(SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
    {
    }
    ~DeviceInfoSet()
    {
        if (valid())
            SetupDiDestroyDeviceInfoList(set);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    // SetupDiGetClassDevs reports failure as INVALID_HANDLE_VALUE, not null, so a null test alone
    // would miss it.
    bool valid() const { return set != INVALID_HANDLE_VALUE && set != nullptr; }
    HDEVINFO handle() const { return set; }

private:
    HDEVINFO set;
};

// The interface's path; also fills devInfo for the calls that follow.
std::optional<std::string> readDevicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData,
                                          SP_DEVINFO_DATA& devInfo)
{
    DWORD size = 0;
    // This call only asks for the size. It fails by design for want of a buffer, so its result is
    // ignored and size is judged instead, which stays 0 if nothing was reported.
    SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &size, nullptr);
    // Guarantees room for the cbSize write below and keeps size - devicePathOffset from wrapping
    // around.
    if (size < detailFixedPart)
        return std::nullopt;
    ScratchBuffer storage(size); // aligned for the record's size field
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    detail->cbSize = detailFixedPart;
    // SetupAPI checks cbSize on input, so both structures must have theirs set before the call.
    devInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, size, nullptr, &devInfo))
        return std::nullopt;
    const char* path = reinterpret_cast<const char*>(storage.data()) + devicePathOffset;
    return terminatedText(path, size - devicePathOffset);
}

// Only an identifier the call wrote, terminated inside the buffer, is returned.
std::optional<std::string> readInstanceId(HDEVINFO set, SP_DEVINFO_DATA& devInfo)
{
    // Holds 99 characters and the terminator; a longer identifier makes the call fail, which drops
    // the interface.
    std::array<char, instanceIdBufferSize> buffer{};
    if (!SetupDiGetDeviceInstanceIdA(set, &devInfo, buffer.data(), instanceIdBufferSize, nullptr))
        return std::nullopt;
    if (!std::memchr(buffer.data(), '\0', buffer.size()))
        return std::nullopt;
    return std::string(buffer.data());
}

// Asks for the size first, then reads into a buffer of that size. An absent property reports size
// 0 and gives no value.
std::optional<std::string> readProperty(HDEVINFO set, SP_DEVINFO_DATA& devInfo, DWORD property)
{
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &devInfo, property, nullptr, nullptr, 0, &size);
    if (size == 0)
        return std::nullopt;
    ScratchBuffer buffer(size);
    auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
    if (!SetupDiGetDeviceRegistryPropertyA(set, &devInfo, property, nullptr, bytes, size, nullptr))
        return std::nullopt;
    // Registry text may be stored without a terminator, so the reported size bounds the search.
    return terminatedText(reinterpret_cast<const char*>(bytes), size);
}

std::optional<RawInterfaceEntry> readInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData)
{
    SP_DEVINFO_DATA devInfo{};
    std::optional<std::string> path = readDevicePath(set, interfaceData, devInfo);
    if (!path)
        return std::nullopt;
    std::optional<std::string> id = readInstanceId(set, devInfo);
    if (!id)
        return std::nullopt;
    RawInterfaceEntry entry;
    entry.instanceId = std::move(*id);
    entry.devicePath = std::move(*path);
    entry.manufacturer = readProperty(set, devInfo, SPDRP_MFG);
    entry.description = readProperty(set, devInfo, SPDRP_DEVICEDESC);
    entry.driverKey = readProperty(set, devInfo, SPDRP_DRIVER);
    return entry;
}

std::vector<RawInterfaceEntry> walkInterfaces(const GUID& classGuid)
{
    std::vector<RawInterfaceEntry> entries;
    DeviceInfoSet set(classGuid);
    if (!set.valid())
        return entries;
    // The cap also guarantees an end when an error other than the end of the list repeats at each
    // index. A failed index uses up one of the 127 tries.
    for (DWORD index = 0; index < maxInterfacesPerWalk; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!SetupDiEnumDeviceInterfaces(set.handle(), nullptr, &classGuid, index, &interfaceData)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        if (std::optional<RawInterfaceEntry> entry = readInterface(set.handle(), interfaceData))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace

std::vector<UsbDeviceInfo> enumerateUsbDevices(std::int32_t kind)
{
    std::vector<RawInterfaceEntry> entries = walkInterfaces(interfaceClassGuid(kind));
    std::vector<UsbDeviceInfo> devices;
    devices.reserve(entries.size());
    // Taken by non-const reference so that the path can be moved out of the entry.
    for (RawInterfaceEntry& entry : entries) {
        std::optional<InstanceIdFields> ids = parseInstanceId(entry.instanceId);
        // An identifier with fewer than three components drops its interface, so the result can be
        // shorter than the walk.
        if (!ids)
            continue;
        UsbDeviceInfo record;
        record.vendorId = ids->vendorId;
        record.productId = ids->productId;
        record.serial = std::move(ids->serial);
        record.manufacturer = entry.manufacturer.value_or("");
        record.description = entry.description.value_or("");
        record.interfaceKind = 0;
        record.path = std::move(entry.devicePath);
        record.driverKey = entry.driverKey.value_or("");
        // Runs last, when the record already holds its path, ids and texts.
        if (kind == usbInterfaceKindHid)
            applyHidStrings(record);
        devices.push_back(std::move(record));
    }
    return devices;
}

namespace {

// Compares in 32 bits without narrowing the wanted id: 65541 does not match device id 5, although
// its low 16 bits are 5.
bool matches(const UsbDeviceInfo& device, std::int32_t vendorId, std::int32_t productId)
{
    if (vendorId >= 0 && static_cast<std::uint32_t>(vendorId) != device.vendorId)
        return false;
    return !(productId >= 0 && static_cast<std::uint32_t>(productId) != device.productId);
}

} // namespace

std::vector<UsbDeviceInfo> filterUsbDevices(const std::vector<UsbDeviceInfo>& devices, std::int32_t vendorId,
                                            std::int32_t productId)
{
    std::vector<UsbDeviceInfo> kept;
    for (const UsbDeviceInfo& device : devices)
        if (matches(device, vendorId, productId))
            kept.push_back(device);
    return kept;
}

std::vector<UsbDeviceInfo> filterUsbDevices(std::vector<UsbDeviceInfo>&& devices, std::int32_t vendorId,
                                            std::int32_t productId)
{
    std::vector<UsbDeviceInfo> kept;
    // The input size is the upper bound, so no push_back reallocates.
    kept.reserve(devices.size());
    for (UsbDeviceInfo& device : devices)
        if (matches(device, vendorId, productId))
            kept.push_back(std::move(device));
    return kept;
}
