// Fixture for the links over run-time bound libraries (WinUSB, libusb): simulated
// probes plus the simulated winusb.dll and libusb0.dll, unbound and unloaded at the
// start, with nothing withheld; and a full installation over any link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/LibusbBinding.h"
#include "loader/LoaderProtocol.h"
#include "platform/emulated/Modules.h"
#include "sim/LibusbDevice.h"
#include "sim/LibusbLibrary.h"
#include "sim/SimulatedLibraries.h"
#include "sim/WinUsbLibrary.h"
#include "support/SimBench.h"

namespace linktest {

class LibraryBench : public testsupport::SimBench {
public:
    LibraryBench()
    {
        sim::provideSimulatedLibraries();
        unbindLibusbForTesting();
        emu::resetModules();
        sim::resetLibusbLibrary();
        sim::detachAllLibusb();
        sim::clearWinUsbCalls();
    }

    ~LibraryBench() { emu::clearWithheldModules(); }

    LibraryBench(const LibraryBench&) = delete;
    LibraryBench& operator=(const LibraryBench&) = delete;
};

// Get-info, connect, erase, write and verify in 8192-byte commands, disconnect: what
// the installation sequence does. The probe's flash must then hold the image.
inline void installImage(HDataLink* link, sim::Probe& probe)
{
    const std::uint32_t address = probe.variant().loadAddress;
    const std::vector<std::uint8_t> image = sim::firmwareImage(probe.variant(), sim::Firmware::builtIn);
    ASSERT_FALSE(image.empty());
    const auto size = static_cast<std::uint32_t>(image.size());
    constexpr std::uint32_t chunk = 8192;

    LoaderInfo info;
    loaderGetInfo(link, info);
    EXPECT_FALSE(info.firmwarePresent());
    loaderConnect(link, true);
    loaderEraseMemory(link, address, size);
    for (std::uint32_t offset = 0; offset < size; offset += chunk)
        loaderWriteMemory(link, address + offset, std::min(chunk, size - offset), image.data() + offset);
    for (std::uint32_t offset = 0; offset < size; offset += chunk)
        EXPECT_TRUE(loaderVerifyMemory(link, address + offset, std::min(chunk, size - offset), image.data() + offset));
    loaderDisconnect(link);

    EXPECT_EQ(probe.flash(address, size), image);
    EXPECT_TRUE(probe.loaderInfo().firmwarePresent());
}

} // namespace linktest
