// A simulated probe bound to the libusb-win32 driver: the descriptors libusb lists
// for it and the endpoints its boot loader speaks on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/Probe.h"

namespace sim {

struct LibusbEndpoint {
    std::uint8_t address = 0x81; // bit 7 set: IN
    std::uint8_t attributes = 2; // bulk
    std::uint16_t maximumPacketSize = 64;
};

struct LibusbAltSetting {
    std::uint8_t interfaceNumber = 0;
    std::vector<LibusbEndpoint> endpoints;
};

struct LibusbInterface {
    std::vector<LibusbAltSetting> altSettings; // the first is the default
};

struct LibusbConfiguration {
    std::uint8_t value = 1;
    std::vector<LibusbInterface> interfaces;
};

struct LibusbLayout {
    std::vector<LibusbConfiguration> configurations{
        LibusbConfiguration{1, {LibusbInterface{{LibusbAltSetting{0, {{0x81, 2, 64}, {0x02, 2, 64}}}}}}}};
    // Where the boot loader listens and answers; other endpoints idle (IN) or
    // swallow what they get (OUT).
    std::uint8_t loaderInEndpoint = 0x81;
    std::uint8_t loaderOutEndpoint = 0x02;
    // iSerialNumber names the probe's serial; false: the descriptor names no string.
    bool serialString = true;
    int bus = 0; // which of libusb's busses lists it
    // Faults.
    bool openFails = false;
    bool serialReadFails = false;
    bool setConfigurationFails = false;
    bool claimFails = false;
};

// Lets libusb list the probe (while it is on the bus) with the given descriptors.
void attachLibusb(Probe& probe, LibusbLayout layout = {});

// The probes libusb can list, with their layouts, in attachment order; expired ones
// (probes the bus dropped) are left out.
struct LibusbAttachment {
    std::weak_ptr<Probe> probe;
    LibusbLayout layout;
};
std::vector<LibusbAttachment> libusbAttachments();
void detachAllLibusb();

} // namespace sim
