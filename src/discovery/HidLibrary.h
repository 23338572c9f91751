// Run-time binding of hid.dll for reading the strings of HID devices.
#pragma once

#include <array>

#include "platform/win32.h"

// hid.dll's string requests: the device file, a buffer for UTF-16 text and its size
// in bytes. Non-zero on success.
using HidGetStringFn = unsigned char(WINAPI*)(HANDLE device, PVOID buffer, ULONG bufferLength);

// The names that must all resolve before hid.dll counts as bound, in lookup order.
inline constexpr std::array<const char*, 10> hidEntryNames{
    "HidD_GetAttributes",     "HidD_GetSerialNumberString", "HidD_GetManufacturerString",
    "HidD_GetProductString",  "HidD_SetFeature",            "HidD_GetFeature",
    "HidD_GetIndexedString",  "HidD_GetPreparsedData",      "HidD_FreePreparsedData",
    "HidP_GetCaps",
};

struct HidFunctions {
    HidGetStringFn getSerialNumberString = nullptr;
    HidGetStringFn getManufacturerString = nullptr;
    HidGetStringFn getProductString = nullptr;
};

// Binds hid.dll if it is not yet bound; true when it is. Once bound it stays bound
// for the life of the program. A library lacking one of the names is released again,
// and the next call tries afresh.
bool loadHidLibrary();

// The bound string requests; null pointers while unbound.
const HidFunctions& hidFunctions();

// Drops the binding and releases the library, so a test can start unbound.
void unbindHidLibraryForTesting();
