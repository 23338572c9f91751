// What one tick of the window's poll does with the probes on the bus, decided without
// Qt, so that the window, a benchmark and a test all run the same decision.
#pragma once

#include <string>
#include <vector>

#include "discovery/UsbDeviceInfo.h"

struct FirmwareImageEntry;

// The attached Quorvane probes as the poll sees them: one walk of the USB device class,
// kept to the build's vendor id.
std::vector<UsbDeviceInfo> attachedQuorvaneDevices();

struct PollDecision {
    enum class Action {
        keepPage,            // the page shown is still the probe's own
        tearDownPage,        // the probe went, another came, or the page is out of date
        showNoDevices,
        showMultipleDevices,
        buildPage,           // exactly one supported probe and no page yet
        showUnsupported,
    };
    Action action;
    const FirmwareImageEntry* row = nullptr; // buildPage: the probe's catalogue row
};

// pageSerial and pageCurrent matter only while a page is shown (pageShown).
PollDecision decidePoll(const std::vector<UsbDeviceInfo>& devices, bool pageShown, const std::string& pageSerial,
                        bool pageCurrent);
