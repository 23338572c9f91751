// Reading a HID device's strings through hid.dll.
#include "discovery/HidStrings.h"

#include <array>
#include <cstring>

#include "discovery/HidLibrary.h"
#include "platform/win32.h"

namespace {

constexpr std::size_t unitsPerBuffer = hidStringBufferBytes / 2;

HANDLE openHidDevice(const std::string& path)
{
    // Exclusive first, as some devices insist; shared when another user holds it.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return handle;
}

// One string request into a fresh zeroed buffer; false when the request fails.
bool requestString(HidGetStringFn request, HANDLE device, std::array<char16_t, unitsPerBuffer>& units)
{
    units.fill(0);
    return request && request(device, units.data(), static_cast<ULONG>(hidStringBufferBytes));
}

} // namespace

std::string narrowHidString(const char16_t* units, std::size_t unitCount)
{
    std::string text;
    for (std::size_t i = 0; i < unitCount; ++i) {
        const char narrow = static_cast<char>(units[i] & 0xFF);
        if (narrow == '\0')
            break;
        text.push_back(narrow);
    }
    return text;
}

void applyHidStrings(UsbDeviceInfo& record)
{
    if (!loadHidLibrary())
        return;
    HANDLE device = openHidDevice(record.devicePath());
    if (device == INVALID_HANDLE_VALUE)
        return;
    const HidFunctions& hid = hidFunctions();
    std::array<char16_t, unitsPerBuffer> units{};
    if (requestString(hid.getManufacturerString, device, units))
        record.manufacturer = narrowHidString(units.data(), units.size());
    if (requestString(hid.getProductString, device, units))
        record.description = narrowHidString(units.data(), units.size());
    // A first unit beyond Latin-1 would not survive narrowing; keep the instance serial.
    if (requestString(hid.getSerialNumberString, device, units) && units[0] < 0x100)
        record.serial = narrowHidString(units.data(), units.size());
    CloseHandle(device);
}
