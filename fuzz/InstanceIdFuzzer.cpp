// Device identities from the system: instance identifiers and registry properties of
// arbitrary content served to the enumeration, each identifier parsed alone, and the
// vendor/product filter over what the enumeration made of them.
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/InstanceId.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/Emulation.h"

namespace {

using fuzzsupport::FuzzInput;

std::string text(FuzzInput& in, std::size_t maxLength)
{
    const std::vector<std::uint8_t> bytes = in.bytes(in.u8() % (maxLength + 1));
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> property(FuzzInput& in)
{
    if (in.flag())
        return std::nullopt;
    return text(in, 80);
}

std::string upToNul(const std::string& s)
{
    return s.substr(0, s.find('\0'));
}

// Serves the fuzzer's interfaces under every class; opens nothing.
class IdentityProvider : public emu::DeviceProvider {
public:
    std::vector<emu::InterfaceRecord> records;

    std::vector<emu::InterfaceRecord> interfaces(const GUID&) override { return records; }
    std::unique_ptr<emu::DeviceFile> open(const std::string&, DWORD, DWORD, DWORD& error) override
    {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
};

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The parser on one identifier: no record without three components; the serial is the
// third component unless the system made it up; four plain hex digits read as they are;
// and the canonical identifier made of the fields parses back to the same fields.
void checkParse(const std::string& id)
{
    const std::optional<InstanceIdFields> fields = parseInstanceId(id);
    const auto first = id.find('\\');
    const auto second = first == std::string::npos ? first : id.find('\\', first + 1);
    FUZZ_CHECK(fields.has_value() == (second != std::string::npos));
    if (!fields)
        return;
    const std::string component = id.substr(second + 1, id.find('\\', second + 1) - second - 1);
    const bool madeUp = component.size() >= 2 && component[1] == '&';
    FUZZ_CHECK(fields->serial == (madeUp ? std::string() : component));

    std::string ids = id.substr(first + 1, second - first - 1);
    for (char& c : ids)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [prefix, value] : {std::pair{"vid_", fields->vendorId}, std::pair{"pid_", fields->productId}}) {
        const auto at = ids.find(prefix);
        if (at != std::string::npos && ids.size() >= at + 8 &&
            std::all_of(ids.begin() + static_cast<std::ptrdiff_t>(at + 4), ids.begin() + static_cast<std::ptrdiff_t>(at + 8), isHex))
            FUZZ_CHECK(value == std::stoul(ids.substr(at + 4, 4), nullptr, 16));
    }

    char canonical[32];
    std::snprintf(canonical, sizeof canonical, "USB\\VID_%04X&PID_%04X\\", fields->vendorId, fields->productId);
    FUZZ_CHECK(parseInstanceId(canonical + fields->serial) == fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    IdentityProvider provider;
    const std::size_t count = in.u8() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        emu::InterfaceRecord record;
        record.instanceId = text(in, 120); // past the 100 bytes the enumeration reads
        record.devicePath = text(in, 160);
        record.manufacturer = property(in);
        record.description = property(in);
        record.driverKey = property(in);
        provider.records.push_back(std::move(record));
    }
    const std::int32_t vendorFilter = in.flag() ? -1 : in.u16();
    const std::int32_t productFilter = in.flag() ? -1 : in.u16();

    for (const emu::InterfaceRecord& record : provider.records)
        checkParse(record.instanceId);
    checkParse(text(in, 255));

    emu::DeviceProvider* previous = emu::setDeviceProvider(&provider);
    const std::vector<UsbDeviceInfo> devices = enumerateUsbDevices(usbInterfaceKindUsbDevice);
    emu::setDeviceProvider(previous);
    FUZZ_CHECK(emu::openHandleCount() == 0);

    // Every interface whose identifier fits the enumeration's buffer and parses gives one
    // record, in order, with the parsed fields and the properties up to their first NUL.
    std::vector<UsbDeviceInfo> expected;
    for (const emu::InterfaceRecord& record : provider.records) {
        const std::string id = upToNul(record.instanceId);
        const std::optional<InstanceIdFields> fields = parseInstanceId(id);
        if (record.instanceId.size() >= 100 || !fields)
            continue;
        UsbDeviceInfo info;
        info.vendorId = fields->vendorId;
        info.productId = fields->productId;
        info.serial = fields->serial;
        info.manufacturer = upToNul(record.manufacturer.value_or(""));
        info.description = upToNul(record.description.value_or(""));
        info.path = upToNul(record.devicePath);
        info.driverKey = upToNul(record.driverKey.value_or(""));
        expected.push_back(info);
    }
    FUZZ_CHECK(devices == expected);

    // The filter keeps exactly the matching records, in order, unchanged.
    std::vector<UsbDeviceInfo> matching;
    for (const UsbDeviceInfo& device : devices)
        if ((vendorFilter < 0 || device.vendorId == vendorFilter) && (productFilter < 0 || device.productId == productFilter))
            matching.push_back(device);
    FUZZ_CHECK(filterUsbDevices(devices, vendorFilter, productFilter) == matching);
    return 0;
}
