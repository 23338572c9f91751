// Registers the simulated system libraries with the emulated loader.
#include "sim/SimulatedLibraries.h"

#include "sim/HidDll.h"
#include "sim/LibusbLibrary.h"
#include "sim/WinUsbLibrary.h"

namespace sim {

void provideSimulatedLibraries()
{
    provideWinUsbLibrary();
    provideHidLibrary();
    provideLibusbLibrary();
}

} // namespace sim
