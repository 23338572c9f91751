// Turning an enumerated probe into an open data link.
#pragma once

#include <cstdint>

class HDataLink;
class UsbQuorvaneDataLink;
struct UsbDeviceInfo;

// How the device page reaches a probe of a variant (its product id): through the FTDI
// chip the probe sits behind (3 and 5), or through the maker's kernel driver's pipes
// (every other id). What openDataLink opens follows from it alone.
enum class DataLinkTransport { ftdiChip, kernelDriverPipes };
DataLinkTransport dataLinkTransport(std::uint16_t productId);

// The link the device page uses, chosen by the probe's variant (its product id):
// the FTDI-chip link where dataLinkTransport says so, else the kernel-driver link.
// Never null; a failure to open throws HException. The caller owns the link.
HDataLink* openDataLink(const UsbDeviceInfo& device);

// The general factory of USB links. Null only when WinUSB was asked for and could
// not be initialised; other failures throw HException. The caller owns the link.
UsbQuorvaneDataLink* createUsbDataLink(const UsbDeviceInfo& device, bool useLibusb, bool useWinUsb);
