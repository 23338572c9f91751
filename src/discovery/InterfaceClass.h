// The device-interface class GUID that each interface kind walks.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// HID for 3, the maker's two classes for 256 and 257, generic USB devices otherwise.
const GUID& interfaceClassGuid(std::int32_t kind);
