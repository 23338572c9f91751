// The device backend as a program's main() holds it: what it brings up from the
// environment, and that its end leaves nothing of the device layer for the exit handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/DeviceBackend.h"
#include "discovery/UsbDeviceEnumeration.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/emulated/Emulation.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

TEST(DeviceBackend, EndsWhatItServedWhileAProbeStillHasAReadAndATimerRunning)
{
    std::string pattern = (fs::temp_directory_path() / "quorvane-backend-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // An FTDI probe at the USB's own rate: a read it cannot answer yet waits for the
    // chip's idle packet, a timer on the emulation's clock.
    std::ofstream(dir / "bench.json") << R"({ "state": "state.json", "timing": { "usbBytesPerSecond": 1000000 },
        "probes": [ { "variant": "Quorvane Basalt", "serial": "FT3A0001", "firmware": "older" } ] })";
    ::setenv("QUORVANE_SIM", (dir / "bench.json").c_str(), 1);
    ::setenv("QUORVANE_SIM_CLOCK", "virtual", 1);
    {
        const DeviceBackend backend("test");
        const std::vector<UsbDeviceInfo> devices = enumerateUsbDevices(0);
        ASSERT_EQ(devices.size(), 1u);
        HANDLE pipe = CreateFileA((devices[0].path + "\\PIPE00").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        static std::uint8_t buffer[64];
        EXPECT_FALSE(ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_GT(emu::Clock::instance().pendingEvents(), 0u);
        EXPECT_EQ(emu::openHandleCount(), 2u);
    } // the program ends with both handles open and the read outstanding
    EXPECT_EQ(emu::openHandleCount(), 0u);
    EXPECT_EQ(emu::Clock::instance().pendingEvents(), 0u);
    EXPECT_EQ(emu::deviceProvider(), nullptr);
    EXPECT_TRUE(enumerateUsbDevices(0).empty());
    ::unsetenv("QUORVANE_SIM");
    ::unsetenv("QUORVANE_SIM_CLOCK");
    fs::remove_all(dir);
}

} // namespace
