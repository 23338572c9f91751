// A simulated probe's HID interface: listed under the HID class, with the strings
// the device reports through hid.dll.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/DriverPipeFile.h"

namespace sim {

inline constexpr GUID hidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// What the device answers to hid.dll's string requests; an absent string fails.
struct HidDeviceStrings {
    std::optional<std::u16string> manufacturer = u"Quorvane";
    std::optional<std::u16string> product = u"Quorvane HID Probe";
    std::optional<std::u16string> serial = u"HID0412";
    // The first this many opens are refused with a sharing violation (another
    // program holding the device exclusively); -1: every open.
    int refusedOpens = 0;
};

// Lists a HID interface for the probe (class hidInterfaceClass) and returns its path.
std::string attachHid(Probe& probe, HidDeviceStrings strings = {});

class HidDeviceFile : public InterfaceFile {
public:
    HidDeviceFile(const std::shared_ptr<Probe>& probe, std::shared_ptr<const HidDeviceStrings> strings)
        : InterfaceFile(probe), strings_(std::move(strings))
    {
    }

    const HidDeviceStrings& strings() const { return *strings_; }

private:
    std::shared_ptr<const HidDeviceStrings> strings_;
};

} // namespace sim
