// Test fixture: a usbfs server with simulated probes, and the real libusb-1.0 talking
// to them, plus the loader frames and reads the tests send.
#pragma once

#include <libusb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "sim/usbfs/UsbDescriptors.h"
#include "sim/usbfs/UsbfsServer.h"

namespace usbfstest {

using Bytes = std::vector<std::uint8_t>;
using sim::usbfs::UsbfsServer;

inline Bytes shortFrame(LoaderCommand command)
{
    Bytes frame{static_cast<std::uint8_t>(command)};
    frame.insert(frame.end(), buildconstants::commandGuard.begin(), buildconstants::commandGuard.end());
    return frame;
}

inline Bytes rangeFrame(LoaderCommand command, std::uint32_t address, std::uint32_t length)
{
    Bytes frame = shortFrame(command);
    frame.resize(loaderRangeFrameSize);
    le::put32(frame.data() + 5, address);
    le::put32(frame.data() + 9, length);
    return frame;
}

inline sim::ProbeSpec spec(std::uint16_t productId, std::string serial, sim::Firmware firmware = sim::Firmware::none)
{
    sim::ProbeSpec probe;
    probe.productId = productId;
    probe.serial = std::move(serial);
    probe.firmware = firmware;
    probe.timing = sim::usbfs::fastTiming();
    return probe;
}

class UsbfsFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS); }

    void TearDown() override
    {
        for (libusb_device_handle* handle : handles)
            libusb_close(handle);
        handles.clear();
        libusb_exit(context);
    }

    // libusb's device at the port's node (a reference the caller drops), or null.
    libusb_device* find(UsbfsServer::Port port)
    {
        const sim::usbfs::NodeInfo node = server.node(port);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count; ++i) {
            if (node.present && libusb_get_bus_number(list[i]) == node.bus &&
                libusb_get_device_address(list[i]) == node.device)
                found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the probe at the port, claims its interface (detaching a kernel driver);
    // closed by the fixture.
    libusb_device_handle* open(UsbfsServer::Port port, bool claim = true)
    {
        libusb_device* device = find(port);
        EXPECT_NE(device, nullptr) << "port " << port << " is not listed";
        if (!device)
            return nullptr;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        libusb_unref_device(device);
        EXPECT_EQ(opened, LIBUSB_SUCCESS) << libusb_error_name(opened);
        if (opened != LIBUSB_SUCCESS)
            return nullptr;
        handles.push_back(handle);
        if (claim) {
            libusb_set_auto_detach_kernel_driver(handle, 1);
            EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
        }
        return handle;
    }

    void close(libusb_device_handle* handle)
    {
        std::erase(handles, handle);
        libusb_close(handle);
    }

    static int send(libusb_device_handle* handle, const Bytes& bytes, int* transferred = nullptr,
                    unsigned timeoutMs = 2000)
    {
        int moved = 0;
        const int result = libusb_bulk_transfer(handle, sim::usbfs::bulkOutEndpoint, const_cast<std::uint8_t*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &moved, timeoutMs);
        if (transferred)
            *transferred = moved;
        return result;
    }

    // One bulk IN transfer of up to size bytes; result gets libusb's answer.
    static Bytes receive(libusb_device_handle* handle, std::size_t size, int& result, unsigned timeoutMs = 2000)
    {
        Bytes bytes(size);
        int moved = 0;
        result = libusb_bulk_transfer(handle, sim::usbfs::bulkInEndpoint, bytes.data(), static_cast<int>(size), &moved,
                                      timeoutMs);
        bytes.resize(static_cast<std::size_t>(moved));
        return bytes;
    }

    // A loader reply of exactly size bytes from a probe without the FTDI chip.
    static Bytes reply(libusb_device_handle* handle, std::size_t size)
    {
        int result = 0;
        Bytes bytes = receive(handle, (size + 63) / 64 * 64, result);
        EXPECT_EQ(result, LIBUSB_SUCCESS) << libusb_error_name(result);
        EXPECT_EQ(bytes.size(), size);
        return bytes;
    }

    UsbfsServer server; // before libusb: the testbed must exist when libusb starts
    libusb_context* context = nullptr;
    std::vector<libusb_device_handle*> handles;
};

} // namespace usbfstest
