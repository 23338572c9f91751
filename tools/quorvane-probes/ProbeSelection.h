// The attached Quorvane probes, the choice of the one a command works on, and a link to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/UsbDeviceInfo.h"

class HDataLink;

// Every attached interface with the build's vendor id, in enumeration order.
std::vector<UsbDeviceInfo> attachedProbes();

// The probe whose serial number is `serial`, or the only one attached when `serial` is
// empty. Throws HException when there is none, or when the choice is ambiguous.
UsbDeviceInfo selectProbe(const std::vector<UsbDeviceInfo>& probes, const std::string& serial);

// A data link to the probe with the installation's time-out, as the device page opens it.
std::unique_ptr<HDataLink> openProbeLink(const UsbDeviceInfo& device);

// Device-supplied text made safe for a terminal: control characters become '?'.
std::string printable(std::string_view text);
