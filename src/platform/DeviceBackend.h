// Brings up what serves the device layer's platform calls, once at a program's start
// and in this one place for every program.
#pragma once

// On Windows the system serves them and this does nothing. Elsewhere: the simulated
// probes of the bench file that the environment variable QUORVANE_SIM names, or,
// when it is unset, the USB devices attached to this computer through libusb-1.0.
// Problems (a bench file that cannot be read, libusb that cannot start) go to stderr
// after programName; nothing is said about which is in use otherwise.
void installDeviceBackend(const char* programName);
