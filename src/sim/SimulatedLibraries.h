// The system libraries the simulation serves: winusb.dll, hid.dll and libusb0.dll.
#pragma once

namespace sim {

// Makes all three loadable; harmless to call again.
void provideSimulatedLibraries();

} // namespace sim
