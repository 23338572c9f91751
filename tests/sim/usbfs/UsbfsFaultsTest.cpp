// The usbfs server's fault knobs as the real libusb-1.0 meets them: stalls, silence,
// refused opens, bound drivers, odd IN replies, damaged descriptors and strings.
#include "sim/usbfs/UsbfsFixture.h"

namespace usbfstest {
namespace {

using sim::usbfs::DescriptorFault;
using sim::usbfs::UsbFaults;

// Adds to the fixture a way to plug a probe with chosen faults and a check that it still works.
// The tests follow one pattern: plug with faults, see which libusb error comes out, and in several
// cases lift the fault and check that the probe or its node works again.
class UsbfsFaultsTest : public UsbfsFixture {
protected:
    UsbfsServer::Port plugWith(UsbFaults faults, std::uint16_t productId = 16)
    {
        return server.plug(spec(productId, "0412ABCD"), faults);
    }

    // A get-info round trip: whether the probe still answers over its endpoints.
    void expectGetInfo(libusb_device_handle* handle)
    {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
        EXPECT_EQ(reply(handle, loaderInfoReplySize)[0], loaderReplyTag(LoaderCommand::getInfo));
    }
};

TEST_F(UsbfsFaultsTest, HaltedEndpointsAndUnknownRequestsStallWithPipe)
{
    UsbFaults faults;
    // A positive count is used up by that many transfers, while -1 goes on stalling: both sends
    // below fail, but a single read does.
    faults.stallIn = 1;
    faults.stallOut = -1;
    const auto port = plugWith(faults);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);

    int result = 0;
    receive(handle, 64, result);
    EXPECT_EQ(result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_ERROR_PIPE);
    std::uint8_t status[2] = {};
    // 0x82 is a standard request from device to host, addressed to an endpoint, which the index
    // names. Bit 0 of the first status byte is the halt flag.
    ASSERT_EQ(libusb_control_transfer(handle, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, sim::usbfs::bulkOutEndpoint, status, 2,
                                      1000),
              2);
    EXPECT_EQ(status[0], 1) << "the OUT endpoint reports its halt";
    // A stalled send must not reach the probe, so neither get-info command is in its log.
    server.withProbe(port, [](sim::Probe& probe) { EXPECT_TRUE(probe.commandLog().empty()); });

    // A string the device does not have, and a vendor request to a probe without the chip.
    unsigned char text[64];
    EXPECT_EQ(libusb_get_string_descriptor(handle, 9, sim::usbfs::englishUs, text, sizeof text), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(handle, 0x40, 9, 1, 1, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);

    // The IN stall was for one URB; with the OUT endpoint cleared of its fault, the probe answers.
    EXPECT_EQ(libusb_clear_halt(handle, sim::usbfs::bulkInEndpoint), LIBUSB_SUCCESS);
    // An empty set of faults replaces the old one and so ends the lasting OUT stall. The round
    // trip that follows needs both directions to work.
    server.setUsbFaults(port, {});
    expectGetInfo(handle);
}

TEST_F(UsbfsFaultsTest, UnansweredReadTimesOutAndItsWaitDoesNotSpin)
{
    UsbFaults faults;
    faults.neverAnswerIn = true;
    const auto port = plugWith(faults);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    // Reset after the open, so that the calls for opening and claiming are not counted with the
    // read.
    server.resetCounters();
    int result = 0;
    receive(handle, 64, result, 300);
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
    const sim::usbfs::UsbfsCounters counted = server.counters();
    // When the time is up, libusb cancels the one URB it submitted, hence exactly one discard.
    EXPECT_EQ(counted.discardUrb, 1u);
    // Answered at once, libusb would reap some thousand times in those 300 ms.
    EXPECT_LT(counted.reapUrbNoDelay, 100u);
    EXPECT_GE(counted.reapEmpty, 1u);
}

TEST_F(UsbfsFaultsTest, PermissionFaultRefusesTheOpenWithAccess)
{
    UsbFaults faults;
    faults.permissionDenied = true;
    const auto port = plugWith(faults);
    libusb_device* device = find(port);
    ASSERT_NE(device, nullptr) << "listing needs no permission";
    libusb_device_handle* handle = nullptr;
    // The refused open yields no handle to close, and the device reference from find() stays good
    // for the second try.
    EXPECT_EQ(libusb_open(device, &handle), LIBUSB_ERROR_ACCESS);

    // Lifting the fault works on the plugged probe: the same libusb device opens afterwards, with
    // no new enumeration.
    server.setUsbFaults(port, {});
    ASSERT_EQ(libusb_open(device, &handle), LIBUSB_SUCCESS);
    libusb_close(handle);
    libusb_unref_device(device);
}

TEST_F(UsbfsFaultsTest, BoundKernelDriverMustBeDetachedAndASecondClaimIsBusy)
{
    UsbFaults faults;
    faults.kernelDriver = "ftdi_sio";
    const auto port = plugWith(faults, 5);
    // Opened without a claim, because the fixture's claim would switch on automatic detaching and
    // hide the busy answer tested below.
    libusb_device_handle* first = open(port, false);
    libusb_device_handle* second = open(port, false);
    ASSERT_TRUE(first && second);

    EXPECT_EQ(libusb_kernel_driver_active(first, 0), 1);
    EXPECT_EQ(libusb_claim_interface(first, 0), LIBUSB_ERROR_BUSY);
    // The flag belongs to this handle: its next claim detaches the driver first, and its release
    // attaches it again.
    libusb_set_auto_detach_kernel_driver(first, 1);
    ASSERT_EQ(libusb_claim_interface(first, 0), LIBUSB_SUCCESS);
    // libusb does not count usbfs itself as a kernel driver, so a claimed interface reads as 0
    // here although it is still busy for others.
    EXPECT_EQ(libusb_kernel_driver_active(second, 0), 0) << "claimed through usbfs";
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);

    // Released, the driver is attached again.
    ASSERT_EQ(libusb_release_interface(first, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_kernel_driver_active(second, 0), 1);
}

TEST_F(UsbfsFaultsTest, ZeroLengthOversizedAndUnfittingInReplies)
{
    UsbFaults faults;
    // Each fault is good for one IN reply, and the zero-length one is served first: the first read
    // comes back empty, the second overflows.
    faults.zeroLengthIn = 1;
    faults.oversizedIn = 1;
    const auto port = plugWith(faults);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    int result = 0;

    EXPECT_TRUE(receive(handle, 64, result).empty());
    EXPECT_EQ(result, LIBUSB_SUCCESS) << "a zero-length packet";

    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    // The whole get-info reply fits in 128 bytes, so the overflow can come only from the fault and
    // not from a short buffer.
    receive(handle, 128, result);
    EXPECT_EQ(result, LIBUSB_ERROR_OVERFLOW) << "the device sent more than asked for";

    // A buffer smaller than the packet the device sends is babble on a real bus too:
    // that packet is lost, the reply's next one follows.
    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    receive(handle, 16, result);
    EXPECT_EQ(result, LIBUSB_ERROR_OVERFLOW);
    // The first 64-byte packet went with the failed read, so what is left is the reply's size less
    // 64.
    EXPECT_EQ(receive(handle, 64, result).size(), std::size_t{loaderInfoReplySize - 64});

    // Nothing of the broken reply may remain queued, or this reply would start with the wrong
    // bytes.
    expectGetInfo(handle);
}

TEST_F(UsbfsFaultsTest, DamagedDescriptorsLeaveLibusbAndTheServerStanding)
{
    // Where listed is false the other two flags are not looked at, since there is no device to
    // ask.
    struct Case {
        DescriptorFault fault;
        bool listed;
        bool configuration; // libusb parses it
        bool serial;        // the serial string reads
    };
    const Case cases[] = {
        {DescriptorFault::truncatedDevice, false, false, false},
        {DescriptorFault::truncatedConfiguration, true, true, true},
        {DescriptorFault::zeroLengthDescriptor, true, false, true},
        {DescriptorFault::missingEndpoint, true, false, true},
        {DescriptorFault::badStringDescriptors, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        UsbFaults faults;
        faults.descriptors = c.fault;
        // The probes are not unplugged between rounds, so each new one is enumerated beside the
        // damaged ones before it.
        const auto port = plugWith(faults);
        libusb_device* device = find(port);
        ASSERT_EQ(device != nullptr, c.listed);
        if (!device)
            continue;
        libusb_config_descriptor* config = nullptr;
        const int parsed = libusb_get_active_config_descriptor(device, &config);
        EXPECT_EQ(parsed == LIBUSB_SUCCESS, c.configuration) << libusb_error_name(parsed);
        if (config)
            libusb_free_config_descriptor(config);
        libusb_device_descriptor d{};
        // The device descriptor is readable even where the configuration does not parse; its
        // serial index is needed after the reference is dropped, and d is a copy.
        ASSERT_EQ(libusb_get_device_descriptor(device, &d), LIBUSB_SUCCESS);
        libusb_unref_device(device);

        // This also claims interface 0, so the claim has to work even for a configuration that
        // libusb could not parse.
        libusb_device_handle* handle = open(port);
        ASSERT_NE(handle, nullptr);
        unsigned char text[256];
        const int serial = libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text);
        EXPECT_EQ(serial > 0, c.serial) << serial;
        expectGetInfo(handle);
        close(handle);
    }
    // A probe with sound descriptors beside them is listed as ever.
    EXPECT_NE(open(server.plug(spec(5, "FT5A0001"))), nullptr);
}

TEST_F(UsbfsFaultsTest, SerialStringsAsTheDeviceSendsThem)
{
    const std::string overlong(300, '7');
    // The literal is split before the 1, which is a hex digit and would otherwise join \xB5. The
    // text has 9 characters, with the two non-ASCII ones at 1 and 7.
    const auto nonAscii = server.plug(spec(16, "Z\xC3\xBCrich-\xC2\xB5"
                                               "1"));
    const auto tooLong = server.plug(spec(16, overlong));
    UsbFaults lying;
    lying.serialDescriptor = Bytes{0xFF, 0x03, 'A', 0}; // claims 255 bytes, sends 4
    const auto lyingPort = server.plug(spec(16, "0412ABCD"), lying);
    lying.serialDescriptor = Bytes{};                   // a zero-length answer
    const auto emptyPort = server.plug(spec(16, "0412ABCD"), lying);

    unsigned char text[256];
    libusb_device_handle* handle = open(nonAscii, false);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_get_string_descriptor(handle, sim::usbfs::serialString, sim::usbfs::englishUs, text, sizeof text),
              2 + 2 * 9);
    // Unit n starts at byte 2 + 2 * n, after the header: unit 1 at byte 4, unit 7 at byte 16.
    EXPECT_EQ(le::get16(text + 2 + 2 * 1), 0x00FC);
    EXPECT_EQ(le::get16(text + 2 + 2 * 7), 0x00B5);
    // The ASCII read gives one character for each unit and puts a question mark for what is not
    // ASCII.
    ASSERT_EQ(libusb_get_string_descriptor_ascii(handle, sim::usbfs::serialString, text, sizeof text), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 9), "Z?rich-?1");

    handle = open(tooLong, false);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(libusb_get_string_descriptor(handle, sim::usbfs::serialString, sim::usbfs::englishUs, text, sizeof text),
              254);
    // 254 bytes less the header are 252, which is 126 units and so 126 characters of the 300.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, sim::usbfs::serialString, text, sizeof text), 126);

    for (const auto port : {lyingPort, emptyPort}) {
        handle = open(port, false);
        ASSERT_NE(handle, nullptr);
        // libusb compares the answer with its own header: a length byte of 255 does not fit the 4
        // bytes received, and an empty answer has no header at all.
        EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, sim::usbfs::serialString, text, sizeof text),
                  LIBUSB_ERROR_IO);
    }
}

} // namespace
} // namespace usbfstest
