// The poll's decision from the probes found and the page shown.
#include "page/PollDecision.h"

#include "BuildConstants.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "firmware/FirmwareCatalogue.h"

std::vector<UsbDeviceInfo> attachedQuorvaneDevices()
{
    return filterUsbDevices(enumerateUsbDevices(0), buildconstants::quorvaneVendorId, -1);
}

PollDecision decidePoll(const std::vector<UsbDeviceInfo>& devices, bool pageShown, const std::string& pageSerial,
                        bool pageCurrent)
{
    using Action = PollDecision::Action;
    if (pageShown) {
        // A page stays only while its own probe is the one attached; any change shows
        // the blank page for one tick, and the next tick decides afresh.
        if (devices.size() != 1 || devices.front().serialNumber() != pageSerial || !pageCurrent)
            return {Action::tearDownPage};
        return {Action::keepPage};
    }
    if (devices.empty())
        return {Action::showNoDevices};
    if (devices.size() > 1)
        return {Action::showMultipleDevices};
    if (const FirmwareImageEntry* row = findFirmwareImage(devices.front()))
        return {Action::buildPage, row};
    return {Action::showUnsupported};
}
