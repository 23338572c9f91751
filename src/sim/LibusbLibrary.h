// The simulated libusb0.dll (libusb's 0.1 interface) over libusb-attached probes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

// Makes "libusb0.dll" loadable in the emulation.
void provideLibusbLibrary();

// The calls made, in order, e.g. "init", "open 0412ABCD", "claim_interface 2",
// "bulk_read 0x83 64", "release_interface 0", "close 0412ABCD".
const std::vector<std::string>& libusbCalls();
void clearLibusbCalls();

// Handles from usb_open not yet closed.
std::size_t libusbOpenHandles();

// Forgets the lists and the initialisation, as a fresh process would have them.
void resetLibusbLibrary();

} // namespace sim
