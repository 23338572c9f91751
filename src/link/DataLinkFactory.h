// Turning an enumerated probe into an open data link.
#pragma once

class HDataLink;
class UsbQuorvaneDataLink;
struct UsbDeviceInfo;

// The link the device page uses, chosen by the probe's variant (its product id):
// the FTDI-chip link for 3 and 5, the kernel-driver link for every other id.
// Never null; a failure to open throws HException. The caller owns the link.
HDataLink* openDataLink(const UsbDeviceInfo& device);

// The general factory of USB links. Null only when WinUSB was asked for and could
// not be initialised; other failures throw HException. The caller owns the link.
UsbQuorvaneDataLink* createUsbDataLink(const UsbDeviceInfo& device, bool useLibusb, bool useWinUsb);
