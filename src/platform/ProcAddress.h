// Turns an entry point found by GetProcAddress into a typed function pointer.
#pragma once

#include "platform/win32.h"

// FARPROC's own type differs between platforms; going through void (*)() (the one
// function type every compiler treats as generic) keeps the conversion warning-free.
template <typename Function>
Function procAs(FARPROC proc)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// Looks name up in module and returns it typed, or null when it is missing.
template <typename Function>
Function lookUpProc(HMODULE module, const char* name)
{
    return module ? procAs<Function>(GetProcAddress(module, name)) : nullptr;
}
