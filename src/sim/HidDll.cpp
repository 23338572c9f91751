// hid.dll's entry points over simulated HID interfaces.
#include "sim/HidDll.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/emulated/Emulation.h"
#include "platform/emulated/Modules.h"
#include "sim/HidDevice.h"

namespace sim {

namespace {

using Boolean = unsigned char;
using StringField = std::optional<std::u16string> HidDeviceStrings::*;

// Goes up in answerString alone, so getAttributes and the unsupported calls leave it as it is.
std::size_t stringRequests = 0;

// Filled in for the caller of HidD_GetAttributes, so the order and width of the fields must stay
// as in the library's HIDD_ATTRIBUTES.
struct HiddAttributes {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};

// Copies the UTF-16 text with its terminator when there is room for it; a text that
// fills the buffer exactly arrives without one, as a device may send it.
Boolean answerString(HANDLE device, PVOID buffer, ULONG length, StringField field)
{
    // Counted before the checks, so requests that fail are included.
    ++stringRequests;
    auto* file = dynamic_cast<HidDeviceFile*>(emu::deviceFileOf(device));
    // A handle that is no HID file and a HID file whose probe has gone both fail, but with
    // different error codes.
    if (!file || !file->probe()) {
        SetLastError(file ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::optional<std::u16string>& text = file->strings().*field;
    if (!text || !buffer) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // The length is in bytes. For the seven units of "HID0412", 16 bytes give room for 8 and the
    // terminator fits; 14 bytes give 7 and no terminator; 8 bytes give the first four units, and
    // the call still succeeds.
    const std::size_t room = length / sizeof(char16_t);
    const std::size_t units = std::min(text->size(), room);
    std::memcpy(buffer, text->data(), units * sizeof(char16_t));
    if (units < room)
        static_cast<char16_t*>(buffer)[units] = u'\0';
    return TRUE;
}

Boolean WINAPI getManufacturerString(HANDLE device, PVOID buffer, ULONG length)
{
    return answerString(device, buffer, length, &HidDeviceStrings::manufacturer);
}

Boolean WINAPI getProductString(HANDLE device, PVOID buffer, ULONG length)
{
    return answerString(device, buffer, length, &HidDeviceStrings::product);
}

Boolean WINAPI getSerialNumberString(HANDLE device, PVOID buffer, ULONG length)
{
    return answerString(device, buffer, length, &HidDeviceStrings::serial);
}

// Size is an output here: what the caller put in it is not looked at. A failure leaves the
// structure untouched and sets no error code.
Boolean WINAPI getAttributes(HANDLE device, HiddAttributes* attributes)
{
    auto* file = dynamic_cast<HidDeviceFile*>(emu::deviceFileOf(device));
    Probe* probe = file ? file->probe() : nullptr;
    if (!probe || !attributes)
        return FALSE;
    *attributes = HiddAttributes{sizeof(HiddAttributes), probe->vendorId(), probe->productId(), 0x0100};
    return TRUE;
}

// Feature reports, indexed strings, preparsed data and capabilities: the updater binds
// them but never calls them; they answer failure.
Boolean WINAPI unsupported()
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// The step through void (*)() is the usual way to turn one function pointer type into an unrelated
// one without a cast warning. The pointer must be cast back to the function's real type before it
// is called.
template <typename Function>
FARPROC exported(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

// The entry points that only fail are exported too, so that looking up their names succeeds.
void provideHidLibrary()
{
    emu::provideModule("hid.dll", {
                                      {"HidD_GetAttributes", exported(&getAttributes)},
                                      {"HidD_GetSerialNumberString", exported(&getSerialNumberString)},
                                      {"HidD_GetManufacturerString", exported(&getManufacturerString)},
                                      {"HidD_GetProductString", exported(&getProductString)},
                                      {"HidD_SetFeature", exported(&unsupported)},
                                      {"HidD_GetFeature", exported(&unsupported)},
                                      {"HidD_GetIndexedString", exported(&unsupported)},
                                      {"HidD_GetPreparsedData", exported(&unsupported)},
                                      {"HidD_FreePreparsedData", exported(&unsupported)},
                                      {"HidP_GetCaps", exported(&unsupported)},
                                  });
}

// Nothing here sets the count back to zero, so a test has to compare the values before and after
// the step it watches.
std::size_t hidStringRequests()
{
    return stringRequests;
}

} // namespace sim
