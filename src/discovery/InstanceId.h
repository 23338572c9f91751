// Reading vendor id, product id and serial number out of a device instance
// identifier such as USB\VID_1234&PID_0005\AB12CD34. Takes outside bytes as they
// come, so a fuzzer can call it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct InstanceIdFields {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;

    friend bool operator==(const InstanceIdFields&, const InstanceIdFields&) = default;
};

// Nothing when the identifier has fewer than three backslash-separated components.
// Ids are read from the lower-cased second component, 0 when absent; the serial is
// the third component as it is, or empty when its second character is '&' (a
// number the system made up, not the device's own serial).
std::optional<InstanceIdFields> parseInstanceId(std::string_view instanceId);

// The id after prefix ("vid_" or "pid_") in an already lower-cased component:
// exactly the four characters after the first match, read as strtoul does in base 16,
// low 16 bits kept; 0 without a match or with fewer than four characters after it.
std::uint16_t parseUsbIdField(std::string_view lowerComponent, std::string_view prefix);
