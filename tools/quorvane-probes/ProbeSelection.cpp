// Listing the attached probes and picking one by serial number.
#include "ProbeSelection.h"

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "page/InstallationSequence.h"

// Lists the attached probes, settles on one of them and opens a link to it. The choice is made
// against the list passed in, not a fresh enumeration, so callers see one consistent snapshot of
// the bus. openProbeLink then works from the chosen entry alone.
std::vector<UsbDeviceInfo> attachedProbes()
{
    return filterUsbDevices(enumerateUsbDevices(usbInterfaceKindUsbDevice), buildconstants::quorvaneVendorId, -1);
}

UsbDeviceInfo selectProbe(const std::vector<UsbDeviceInfo>& probes, const std::string& serial)
{
    if (probes.empty())
        throw HException("no Quorvane probe attached");
    if (serial.empty()) {
        if (probes.size() > 1)
            throw HException(std::to_string(probes.size()) +
                             " Quorvane probes attached; name one by its serial number (see quorvane-probes list)");
        return probes.front();
    }
    // Gathers every match instead of stopping at the first, so that a duplicate serial number is
    // noticed below.
    std::vector<UsbDeviceInfo> matches;
    for (const UsbDeviceInfo& probe : probes)
        if (probe.serialNumber() == serial)
            matches.push_back(probe);
    if (matches.empty())
        throw HException("no attached Quorvane probe has serial number " + printable(serial));
    // Two interfaces claiming one serial number cannot be told apart by it; picking
    // either could install into the wrong probe.
    if (matches.size() > 1)
        throw HException(std::to_string(matches.size()) + " attached Quorvane probes report serial number " +
                         printable(serial));
    return matches.front();
}

std::unique_ptr<HDataLink> openProbeLink(const UsbDeviceInfo& device)
{
    // Owned from the start, so an exception from setTimeout still releases the link.
    std::unique_ptr<HDataLink> link(openDataLink(device));
    link->setTimeout(InstallationSequence::linkTimeoutMs);
    return link;
}

std::string printable(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast lets UTF-8 text through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return result;
}
