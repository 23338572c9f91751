// Link selection by product id, and the USB link factory.
#include "link/DataLinkFactory.h"

#include <memory>

#include "discovery/UsbDeviceInfo.h"
#include "link/ConnectDataLinkWithPseudoZLP.h"
#include "link/HException.h"
#include "link/UsbQuorvaneLibusbDataLink.h"
#include "link/UsbQuorvaneWinDataLink.h"
#include "link/UsbQuorvaneWinUsbDataLink.h"
#include "link/UsbdFtd2xxDataLink.h"

namespace {

// Variants whose probe sits behind an FTDI chip, and the one that needs the
// pseudo zero-length packet when reached through the general factory.
constexpr unsigned productIdBasalt = 3;
constexpr unsigned productIdSlate = 5;
constexpr unsigned productIdGranite = 16;
constexpr int ftdiDefaultPort = -1;

} // namespace

DataLinkTransport dataLinkTransport(std::uint16_t productId)
{
    switch (productId) {
    case productIdBasalt:
    case productIdSlate:
        return DataLinkTransport::ftdiChip;
    default:
        return DataLinkTransport::kernelDriverPipes;
    }
}

HDataLink* openDataLink(const UsbDeviceInfo& device)
{
    switch (dataLinkTransport(device.productId)) {
    case DataLinkTransport::ftdiChip:
        return new UsbdFtd2xxDataLink(device, ftdiDefaultPort);
    case DataLinkTransport::kernelDriverPipes:
        break;
    }
    // Granite's own kernel-driver link: the pseudo zero-length packet is the general
    // factory's addition for it, not the page's.
    if (device.productId == productIdGranite)
        return new UsbQuorvaneWinDataLink(device);
    return createUsbDataLink(device, false, false);
}

UsbQuorvaneDataLink* createUsbDataLink(const UsbDeviceInfo& device, bool useLibusb, bool useWinUsb)
{
    // libusb first: with both options set, WinUSB is never tried.
    if (useLibusb)
        return new UsbQuorvaneLibusbDataLink(device);
    if (useWinUsb) {
        // No fall-back to another transport: the caller asked for WinUSB.
        auto link = std::make_unique<UsbQuorvaneWinUsbDataLink>(device);
        return link->initialiseWinUsb() ? link.release() : nullptr;
    }
    if (device.productId == productIdGranite) {
        // Owned here until the wrapper takes it; the wrapper's memory is allocated
        // before release() runs, so a failed allocation cannot leak the open link.
        auto inner = std::make_unique<UsbQuorvaneWinDataLink>(device);
        return new ConnectDataLinkWithPseudoZLP(inner.release());
    }
    return new UsbQuorvaneWinDataLink(device);
}
