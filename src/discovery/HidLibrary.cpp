// Binding hid.dll by name, all or nothing.
#include "discovery/HidLibrary.h"

#include "platform/ProcAddress.h"

namespace {

// A non-null module marks the binding as complete; it is set last, after the functions.
struct HidBinding {
    HMODULE module = nullptr;
    HidFunctions functions;
};

HidBinding& binding()
{
    static HidBinding hid;
    return hid;
}

} // namespace

bool loadHidLibrary()
{
    HidBinding& hid = binding();
    if (hid.module)
        return true;
    HMODULE module = LoadLibraryA("hid.dll");
    if (!module)
        return false;
    // Addresses gather here first, so a missing name leaves the shared binding untouched.
    std::array<FARPROC, hidEntryNames.size()> entries{};
    for (std::size_t i = 0; i < hidEntryNames.size(); ++i) {
        entries[i] = GetProcAddress(module, hidEntryNames[i]);
        if (!entries[i]) {
            FreeLibrary(module);
            return false;
        }
    }
    // Indices follow hidEntryNames, where 1 is HidD_GetSerialNumberString; all three share one
    // type, so reordering that table would misbind them without a compile error.
    hid.functions.getSerialNumberString = procAs<HidGetStringFn>(entries[1]);
    hid.functions.getManufacturerString = procAs<HidGetStringFn>(entries[2]);
    hid.functions.getProductString = procAs<HidGetStringFn>(entries[3]);
    hid.module = module;
    return true;
}

const HidFunctions& hidFunctions()
{
    return binding().functions;
}

void unbindHidLibraryForTesting()
{
    HidBinding& hid = binding();
    if (hid.module)
        FreeLibrary(hid.module);
    // Resets the function pointers too, which would otherwise point into a released library.
    hid = HidBinding{};
}
