// The simulated hid.dll, answering string requests from HID-attached probes.
#pragma once

#include <cstddef>

namespace sim {

// Makes "hid.dll" loadable in the emulation, with all the entry points it has.
void provideHidLibrary();

// String requests answered so far (tests use it to see whether any were made).
std::size_t hidStringRequests();

} // namespace sim
