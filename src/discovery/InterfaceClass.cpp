// Interface class GUIDs: two of the system, two of the build.
#include "discovery/InterfaceClass.h"

#include "BuildConstants.h"
#include "discovery/UsbDeviceInfo.h"

namespace {

// Maps an interface kind to the class GUID that opens a device walk. The GUIDs are namespace-scope
// constants, so the returned reference stays valid for as long as callers need it.
constexpr GUID usbDeviceClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID hidClass{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID quorvaneClass1{QUORVANE_INTERFACE_GUID_1_INIT};
constexpr GUID quorvaneClass2{QUORVANE_INTERFACE_GUID_2_INIT};

} // namespace

const GUID& interfaceClassGuid(std::int32_t kind)
{
    switch (kind) {
    case usbInterfaceKindHid:
        return hidClass;
    case usbInterfaceKindQuorvane1:
        return quorvaneClass1;
    case usbInterfaceKindQuorvane2:
        return quorvaneClass2;
    // Kind 0 has no case of its own and lands here.
    default:
        return usbDeviceClass;
    }
}
