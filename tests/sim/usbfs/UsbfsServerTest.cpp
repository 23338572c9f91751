// The usbfs server under the real libusb-1.0: enumeration, the loader over bulk
// endpoints, the FTDI chip, re-enumeration, unplugging, counters.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "firmware/FirmwareCatalogue.h"
#include "link/DataLinkFactory.h"
#include "link/FtdiFraming.h"
#include "loader/Crc32.h"
#include "sim/usbfs/UsbfsFixture.h"

namespace usbfstest {
namespace {

using sim::usbfs::NodeInfo;

// Each test gets its own server and its own libusb context from the fixture. Handles from open()
// are closed at the end unless the test closes them first, which it must do before it ends the
// context itself.
class UsbfsServerTest : public UsbfsFixture {};

// An error comes back as its name in angle brackets, for example <LIBUSB_ERROR_PIPE>, so a failed
// comparison shows which error it was and tests can expect one.
std::string stringAt(libusb_device_handle* handle, std::uint8_t index)
{
    unsigned char text[256] = {};
    const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return length < 0 ? std::string("<") + libusb_error_name(length) + ">"
                      : std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}

// Checks that the reply belongs to the command and returns the byte after the tag, which callers
// compare with 1. A reply of one byte gives 0.
std::uint8_t loaderStatus(LoaderCommand command, const Bytes& reply)
{
    EXPECT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], loaderReplyTag(command));
    return reply.size() >= 2 ? reply[1] : 0;
}

TEST_F(UsbfsServerTest, EveryVariantIsListedWithItsIdsDescriptorsAndSerial)
{
    struct Case {
        std::uint16_t productId;
        bool ftdi;
    };
    // Built from the catalogue, so a variant added there is tested without a change here.
    std::vector<Case> cases;
    for (const CatalogueVariant& variant : catalogueVariants())
        cases.push_back({variant.productId, dataLinkTransport(variant.productId) == DataLinkTransport::ftdiChip});
    // ports[i] belongs to cases[i]; the loops below rely on the same order.
    std::vector<UsbfsServer::Port> ports;
    for (const Case& c : cases)
        ports.push_back(server.plug(spec(c.productId, "SN" + std::to_string(c.productId) + "X")));

    // Plugged in after libusb started (the "add" uevents), then found by a fresh scan.
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass uses the context made before the probes were plugged, the second a new
        // one made while they are all on the bus.
        SCOPED_TRACE(pass == 0 ? "hot-plugged" : "scanned at start");
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.productId);
            const NodeInfo node = server.node(ports[i]);
            ASSERT_TRUE(node.present);
            // The number in the path has three digits, so the zeros depend on its size: 7 gives
            // 007 and 12 gives 012. This holds for device numbers below 100.
            EXPECT_EQ(node.devNode, "/dev/bus/usb/003/" + std::string(node.device < 10 ? "00" : "0") +
                                        std::to_string(node.device));
            libusb_device* device = find(ports[i]);
            ASSERT_NE(device, nullptr);
            // A copy, so its string indexes can still be used after the device reference is
            // dropped.
            libusb_device_descriptor d{};
            ASSERT_EQ(libusb_get_device_descriptor(device, &d), LIBUSB_SUCCESS);
            EXPECT_EQ(d.idVendor, buildconstants::quorvaneVendorId);
            EXPECT_EQ(d.idProduct, c.productId);
            EXPECT_EQ(d.bcdUSB, 0x0200);
            EXPECT_EQ(d.bMaxPacketSize0, c.ftdi ? 8 : 64);
            EXPECT_EQ(d.bNumConfigurations, 1);
            EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_FULL);

            libusb_config_descriptor* config = nullptr;
            ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), LIBUSB_SUCCESS);
            ASSERT_EQ(config->bNumInterfaces, 1);
            const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
            EXPECT_EQ(setting.bInterfaceClass, 0xFF);
            EXPECT_EQ(setting.bInterfaceSubClass, c.ftdi ? 0xFF : 0x00);
            ASSERT_EQ(setting.bNumEndpoints, 2);
            for (int e = 0; e < 2; ++e) {
                EXPECT_EQ(setting.endpoint[e].bEndpointAddress, e == 0 ? 0x81 : 0x02);
                // The low two bits of the attributes hold the transfer type.
                EXPECT_EQ(setting.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
                EXPECT_EQ(setting.endpoint[e].wMaxPacketSize, 64);
            }
            libusb_free_config_descriptor(config);
            libusb_unref_device(device);

            // Strings are read over endpoint zero, which needs no claimed interface.
            libusb_device_handle* handle = open(ports[i], false);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(stringAt(handle, d.iSerialNumber), "SN" + std::to_string(c.productId) + "X");
            EXPECT_EQ(stringAt(handle, d.iManufacturer), "Quorvane");
            EXPECT_EQ(stringAt(handle, d.iProduct), "Quorvane JTAG/SWD Probe");
            // Closed here and not left to the fixture, because no handle may outlive the context
            // that ends after this pass.
            close(handle);
        }
        // A new context has to find the probes by scanning. It takes the place of the old one in
        // the fixture, whose TearDown then ends it.
        libusb_exit(context);
        ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    }
}

TEST_F(UsbfsServerTest, LoaderAnswersOverTheBulkEndpointsAndProgramsItsFlash)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);

    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    // The helper asks for the size rounded up to whole 64-byte packets, so the reply comes in one
    // transfer and a longer one would be noticed.
    const Bytes info = reply(handle, loaderInfoReplySize);
    ASSERT_EQ(info.size(), std::size_t{loaderInfoReplySize});
    EXPECT_EQ(info[0], loaderReplyTag(LoaderCommand::getInfo));
    EXPECT_EQ(le::get16(info.data() + 1), sim::BootLoader::loaderVersionMajor);

    std::uint32_t base = 0;
    // The address is taken from the probe's own variant, so the ranges below fit this product.
    server.withProbe(port, [&](sim::Probe& probe) { base = probe.variant().loadAddress; });
    Bytes image(4096 + 100); // a URB of more than one packet, not a whole number of them
    // The factor 7 is odd, so 256 neighbouring bytes all differ and a lost or shifted byte shows.
    // The values run 3, 10, 17 and wrap at 37, where 262 becomes 6.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto size = static_cast<std::uint32_t>(image.size());

    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::connect)), LIBUSB_SUCCESS);
    EXPECT_EQ(loaderStatus(LoaderCommand::connect, reply(handle, 2)), 1);
    // Each command's reply is read before the next command goes, so a status is matched with the
    // right command. The erase comes before the write and covers the same range.
    ASSERT_EQ(send(handle, rangeFrame(LoaderCommand::eraseMemory, base, size)), LIBUSB_SUCCESS);
    EXPECT_EQ(loaderStatus(LoaderCommand::eraseMemory, reply(handle, 2)), 1);
    Bytes write = rangeFrame(LoaderCommand::writeMemory, base, size);
    // The data follows the range header in the same transfer, so the loader gets header and image
    // as one stream.
    write.insert(write.end(), image.begin(), image.end());
    int sent = 0;
    ASSERT_EQ(send(handle, write, &sent), LIBUSB_SUCCESS);
    EXPECT_EQ(sent, static_cast<int>(write.size()));
    EXPECT_EQ(loaderStatus(LoaderCommand::writeMemory, reply(handle, 2)), 1);
    ASSERT_EQ(send(handle, rangeFrame(LoaderCommand::verifyMemory, base, size)), LIBUSB_SUCCESS);
    const Bytes verify = reply(handle, loaderVerifyReplySize);
    EXPECT_EQ(loaderStatus(LoaderCommand::verifyMemory, verify), 1);
    // The checksum follows the tag and the status, so it starts at byte 2. It is compared with one
    // computed here from the image.
    EXPECT_EQ(le::get32(verify.data() + 2), loaderCrc32(image.data(), size));

    // Looks at the flash itself, so the result does not rest on the loader's own checksum alone.
    server.withProbe(port, [&](sim::Probe& probe) { EXPECT_EQ(probe.flash(base, size), image); });
}

// Reads an FTDI probe until count payload bytes came, checking each packet's status bytes.
Bytes ftdiPayload(libusb_device_handle* handle, std::size_t count)
{
    Bytes payload;
    // An idle chip keeps sending packets without payload, so a successful read need not bring any
    // data. The limit of 50 reads ends the loop if the reply never comes.
    for (int attempt = 0; attempt < 50 && payload.size() < count; ++attempt) {
        Bytes raw(128);
        int moved = 0;
        EXPECT_EQ(libusb_bulk_transfer(handle, sim::usbfs::bulkInEndpoint, raw.data(), 128, &moved, 2000), 0);
        // The status bytes open each 64-byte packet, not each transfer: with 100 bytes moved they
        // are checked at 0 and at 64.
        for (int at = 0; at < moved; at += 64) {
            EXPECT_EQ(raw[static_cast<std::size_t>(at)], sim::FtdiChip::modemStatus);
            EXPECT_EQ(raw[static_cast<std::size_t>(at) + 1], sim::FtdiChip::lineStatus);
        }
        Bytes data(raw.size());
        // The payload is shorter than what was received, by two status bytes a packet: 100 bytes
        // in two packets leave 96.
        data.resize(static_cast<std::size_t>(ftdiDeframe(raw.data(), moved, 64, data.data())));
        payload.insert(payload.end(), data.begin(), data.end());
    }
    return payload;
}

TEST_F(UsbfsServerTest, FtdiVariantFramesPacketsWithStatusBytesAndObeysTheChipRequests)
{
    // Real timing here: bytes take their time on the bus, commands their latency.
    sim::ProbeSpec realTime = spec(3, "FT3A0001");
    // spec() fills in the fast timing, so it has to be replaced before the probe is plugged.
    realTime.timing = sim::Timing{};
    const auto port = server.plug(realTime);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    constexpr std::uint8_t vendorOut = 0x40; // vendor request to the device, host to device
    constexpr std::uint8_t vendorIn = 0xC0;

    // The latency timer, set and read back through the chip's vendor requests.
    ASSERT_EQ(libusb_control_transfer(handle, vendorOut, 9, 2, 1, nullptr, 0, 1000), 0);
    std::uint8_t latency = 0;
    // The index selects the chip's port, here 1. The value set was 2, and it is checked both as
    // the host reads it and inside the chip.
    ASSERT_EQ(libusb_control_transfer(handle, vendorIn, 0x0A, 0, 1, &latency, 1, 1000), 1);
    EXPECT_EQ(latency, 2);
    server.withProbe(port, [](sim::Probe& probe) { EXPECT_EQ(probe.ftdi()->latencyMs(), 2); });
    // The chip answers its own port only.
    EXPECT_EQ(libusb_control_transfer(handle, vendorOut, 9, 2, 2, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);

    // Idle: the chip sends its status bytes alone when the latency timer runs out.
    int result = 0;
    // These two bytes count as a successful transfer and not as a time-out, which is why a reader
    // has to expect packets with no payload.
    EXPECT_EQ(receive(handle, 64, result), (Bytes{sim::FtdiChip::modemStatus, sim::FtdiChip::lineStatus}));
    EXPECT_EQ(result, LIBUSB_SUCCESS);

    // A reply longer than one packet comes in packets that each start with the status bytes.
    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    const Bytes info = ftdiPayload(handle, loaderInfoReplySize);
    ASSERT_EQ(info.size(), std::size_t{loaderInfoReplySize});
    EXPECT_EQ(info[0], loaderReplyTag(LoaderCommand::getInfo));

    // Purging what waits for the host (value 2) empties the chip's buffer.
    server.withProbe(port, [](sim::Probe& probe) { probe.sendToHost({1, 2, 3}); });
    // Sent while the three bytes still wait in the chip. Without the purge, the next read would
    // bring them after the status bytes, 5 bytes in place of 2.
    ASSERT_EQ(libusb_control_transfer(handle, vendorOut, 0, 2, 1, nullptr, 0, 1000), 0);
    EXPECT_EQ(receive(handle, 64, result).size(), 2u);
    server.withProbe(port, [](sim::Probe& probe) {
        ASSERT_FALSE(probe.controlLog().empty());
        // The purge is the last record because the read after it is a bulk transfer and not a
        // control request.
        const sim::Probe::ControlRecord& purge = probe.controlLog().back();
        EXPECT_EQ(purge.request, sim::FtdiChip::reset);
        EXPECT_EQ(purge.value, sim::FtdiChip::purgeToHost);
        EXPECT_TRUE(purge.ok);
    });
}

TEST_F(UsbfsServerTest, ProbeRunningItsApplicationReEnumeratesIntoItsLoaderWithTheSameSerial)
{
    const auto port = server.plug(spec(16, "0412ABCD", sim::Firmware::builtIn));
    // Kept to tell the new appearance from the old one by its device number.
    const NodeInfo before = server.node(port);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);

    // The reply is awaited before the request goes: the probe leaves soon after it.
    Bytes busy(64);
    // Starts at -1 because libusb's transfer statuses begin at 0, so any stored status ends the
    // wait below.
    std::atomic<int> status{-1};
    int moved = 0;
    libusb_transfer* in = libusb_alloc_transfer(0);
    // libusb takes a plain function pointer, so the lambda captures nothing and finds the status
    // through user_data. Buffer and status must stay alive until the callback has run.
    libusb_fill_bulk_transfer(
        in, handle, sim::usbfs::bulkInEndpoint, busy.data(), 64,
        [](libusb_transfer* transfer) { static_cast<std::atomic<int>*>(transfer->user_data)->store(transfer->status); },
        &status, 2000);
    ASSERT_EQ(libusb_submit_transfer(in), LIBUSB_SUCCESS);
    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::connect)), LIBUSB_SUCCESS);
    // The blocking send handles events too, so the callback may already have run by now; if not,
    // this loop drives it.
    while (status.load() < 0)
        libusb_handle_events(context);
    // Read before the transfer is freed, since the length lives inside it.
    moved = in->actual_length;
    libusb_free_transfer(in);
    ASSERT_EQ(status.load(), LIBUSB_TRANSFER_COMPLETED);
    ASSERT_EQ(moved, 2);
    // The running application does not accept the connect but answers busy, then leaves the bus to
    // come back as the loader.
    EXPECT_EQ(busy[1], loaderStatusBusy);

    // Being present is not enough, as the old appearance is present until it leaves; only a
    // changed device number shows that the probe has come back.
    ASSERT_TRUE(server.waitForNode(port, [&](const NodeInfo& n) { return n.present && n.device != before.device; },
                                   std::chrono::seconds(5)));
    // The handle on the device that left is dead.
    EXPECT_EQ(send(handle, shortFrame(LoaderCommand::connect)), LIBUSB_ERROR_NO_DEVICE);

    // The port stays the same while the node changes, so open() looks up the current node and
    // finds the new device.
    libusb_device_handle* again = open(port);
    ASSERT_NE(again, nullptr);
    libusb_device_descriptor d{};
    // libusb_get_device adds no reference, so there is none to drop here.
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(again), &d), LIBUSB_SUCCESS);
    EXPECT_EQ(stringAt(again, d.iSerialNumber), "0412ABCD");
    ASSERT_EQ(send(again, shortFrame(LoaderCommand::connect)), LIBUSB_SUCCESS);
    // The same command that was answered with busy before is now accepted with 1 by the loader.
    EXPECT_EQ(loaderStatus(LoaderCommand::connect, reply(again, 2)), 1);
}

TEST_F(UsbfsServerTest, PullingTheCableFailsPendingAndLaterTransfersWithNoDevice)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);

    std::uint8_t buffer[64];
    std::atomic<int> status{-1};
    libusb_transfer* in = libusb_alloc_transfer(0);
    // The last argument, 0, means no time-out, so the transfer cannot end by itself and only the
    // pulled cable can finish it.
    libusb_fill_bulk_transfer(
        in, handle, sim::usbfs::bulkInEndpoint, buffer, sizeof buffer,
        [](libusb_transfer* transfer) { static_cast<std::atomic<int>*>(transfer->user_data)->store(transfer->status); },
        &status, 0);
    ASSERT_EQ(libusb_submit_transfer(in), LIBUSB_SUCCESS);
    timeval briefly{0, 1000};
    // One millisecond of event handling gives the callback a chance to run, so the -1 afterwards
    // shows that the transfer is really pending.
    libusb_handle_events_timeout(context, &briefly);
    ASSERT_EQ(status.load(), -1) << "nothing to read: the transfer waits";

    server.unplug(port);
    // The transfer still belongs to libusb until its callback has run, so it may be freed only
    // after this loop.
    while (status.load() < 0)
        libusb_handle_events(context);
    libusb_free_transfer(in);
    EXPECT_EQ(status.load(), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(server.node(port).present);
    EXPECT_EQ(find(port), nullptr);

    // Plugged back in: a new device number, and the probe answers.
    server.replug(port);
    // The old handle stays dead after the replug; a new one is needed for the new appearance.
    libusb_device_handle* again = open(port);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(send(again, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    EXPECT_EQ(reply(again, loaderInfoReplySize)[0], loaderReplyTag(LoaderCommand::getInfo));
}

// Runs libusb's event handling the way a wait with a deadline does, and counts reaps.
std::uint64_t reapsWhileWaiting(UsbfsServer& server, libusb_context* context, std::chrono::milliseconds wait)
{
    // Cleared here so that only the reaps of this wait are counted.
    server.resetCounters();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 10 ms, so 200 ms take about 20 rounds when nothing happens. The
        // callers' limit of 50 leaves room above that and stays far below a spinning loop. The
        // deadline may be passed by one slice.
        timeval remaining{0, 10'000};
        libusb_handle_events_timeout(context, &remaining);
    }
    return server.counters().reapUrbNoDelay;
}

TEST_F(UsbfsServerTest, LibusbWaitingOnAnIdleOrADeadHandleDoesNotSpin)
{
    // libusb polls the node, which never blocks under umockdev; answered at once, it
    // would reap some thousand times in these 200 ms.
    const auto port = server.plug(spec(16, "0412ABCD"));
    // The open handle makes libusb watch the node. No transfer is submitted, so each reap counted
    // comes from waiting alone.
    ASSERT_NE(open(port), nullptr);
    EXPECT_LT(reapsWhileWaiting(server, context, std::chrono::milliseconds(200)), 50u);
    // Gone, the node cannot raise the error that makes libusb stop watching it.
    server.unplug(port);
    // The handle is still open although its device has gone, so libusb goes on watching a dead
    // node here.
    EXPECT_LT(reapsWhileWaiting(server, context, std::chrono::milliseconds(200)), 50u);
}

TEST_F(UsbfsServerTest, BlockingTransferReturnsNoDeviceWhenTheCableIsPulledMeanwhile)
{
    // The read stays with the USB device, not the probe: the device's departure must end it.
    sim::usbfs::UsbFaults faults;
    faults.neverAnswerIn = true;
    const auto port = server.plug(spec(16, "0412ABCD"), faults);
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    // A second thread is needed because the read blocks this one until the device has gone.
    std::thread puller([&] {
        // Once the read is under way.
        while (server.counters().bulkInUrbs == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Pulled only after the server has counted the IN URB; earlier, the read would be refused
        // at the start and a pending one would not be tested.
        server.unplug(port);
    });
    int result = 0;
    // The ten seconds lie far beyond the unplugging, and if they ran out the result would be a
    // time-out and not the missing device.
    receive(handle, 64, result, 10000);
    // The thread uses this function's variables and must end before they do. A fatal assertion
    // between its start and this join would return with the thread still joinable, which
    // terminates the program.
    puller.join();
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(UsbfsServerTest, ProbeLeavingTheBusMidWriteFailsTheWriteWithNoDevice)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    // This fault is set on the simulated probe and not on the USB side, so it is the probe that
    // leaves, in the middle of the data.
    server.withProbe(port, [](sim::Probe& probe) {
        sim::Faults faults;
        faults.unplugAtByte = 3;
        probe.applyFaults(faults);
    });
    int sent = -1;
    EXPECT_EQ(send(handle, shortFrame(LoaderCommand::connect), &sent), LIBUSB_ERROR_NO_DEVICE);
    // The count is reported although the transfer failed: three bytes of the frame had gone over
    // before the probe left.
    EXPECT_EQ(sent, 3);
    // The node's departure is awaited, with a limit, and not expected to be visible the moment the
    // write fails.
    EXPECT_TRUE(server.waitForNode(port, [](const NodeInfo& n) { return !n.present; }, std::chrono::seconds(5)));
    EXPECT_EQ(find(port), nullptr);
}

TEST_F(UsbfsServerTest, CountersTellTheUsbfsCallsOfALoaderCommand)
{
    const auto port = server.plug(spec(16, "0412ABCD"));
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);
    // Opening and claiming make usbfs calls of their own, so the count starts after them.
    server.resetCounters();
    ASSERT_EQ(send(handle, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    reply(handle, loaderInfoReplySize);
    const sim::usbfs::UsbfsCounters counted = server.counters();
    // One URB carries the command and one the whole reply, since reply() asks for enough whole
    // packets at once. 1 OUT, 1 IN and 0 control URBs make up the 2 submitted.
    EXPECT_EQ(counted.submitUrb, 2u);
    EXPECT_EQ(counted.bulkOutUrbs, 1u);
    EXPECT_EQ(counted.bulkInUrbs, 1u);
    EXPECT_EQ(counted.controlUrbs, 0u);
    // Each URB has to be reaped once; libusb may also reap when nothing is ready, so only the
    // lower bound is fixed.
    EXPECT_GE(counted.reapUrbNoDelay, 2u);
    // The counts by endpoint are parts of submitUrb and are not added again in the total.
    EXPECT_EQ(counted.total(), counted.submitUrb + counted.reapUrbNoDelay + counted.other);
    server.resetCounters();
    EXPECT_EQ(server.counters().total(), 0u);
}

std::string sysfsText(const NodeInfo& node, const char* attribute)
{
    std::ifstream in(node.sysPath + "/" + attribute);
    std::string line;
    return std::getline(in, line) ? line : "<none>";
}

TEST_F(UsbfsServerTest, AnotherMakersDeviceAnswersEndpointZeroAndCountsWhatClientsDidToItsNode)
{
    const auto other = server.plugForeign({.vendorId = 0x046d, .productId = 0x0825, .interfaceClass = 0x0E,
                                           .manufacturer = "Cam Maker", .product = "Webcam", .serial = "CAM42"});
    EXPECT_EQ(sysfsText(server.node(other), "serial"), "CAM42") << "sysfs holds its strings, as the kernel's does";
    EXPECT_EQ(server.nodeCounters(other).opens, 0u) << "listing it and reading sysfs opens nothing";
    libusb_device* device = find(other);
    ASSERT_NE(device, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &d), LIBUSB_SUCCESS);
    EXPECT_EQ(d.idVendor, 0x046d);
    EXPECT_EQ(d.idProduct, 0x0825);
    libusb_unref_device(device);
    // Finding the device and reading its descriptor get by without a call on its node, so the
    // counts below come from the handle alone.
    EXPECT_EQ(server.nodeCounters(other).ioctls, 0u);

    libusb_device_handle* handle = open(other, false);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(stringAt(handle, 3), "CAM42");
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
    int result = 0;
    receive(handle, 64, result, 200);
    // The exact error is left open; what matters is that a foreign device does not answer like a
    // probe.
    EXPECT_NE(result, LIBUSB_SUCCESS) << "no bulk endpoint of a probe there";
    const sim::usbfs::NodeCounters counted = server.nodeCounters(other);
    EXPECT_EQ(counted.opens, 1u);
    EXPECT_GE(counted.controlRequests, 2u); // the languages, then the serial
    // Claiming the interface and reaping are ioctls as well, so there must be more of them than
    // control requests.
    EXPECT_GT(counted.ioctls, counted.controlRequests);
}

TEST_F(UsbfsServerTest, StringFaultsHangEndpointZeroHideSysfsStringsAndFailTheSerialOnce)
{
    sim::usbfs::UsbFaults hanging;
    hanging.neverAnswerControl = true;
    const auto silent = server.plugForeign({}, hanging);
    libusb_device_handle* handle = open(silent, false);
    ASSERT_NE(handle, nullptr);
    unsigned char text[64];
    const auto started = std::chrono::steady_clock::now();
    // The raw read is used because it sends a single request; the ASCII read would ask for the
    // languages first. libusb waits 1000 ms for it, hence the lower bound of one second.
    EXPECT_EQ(libusb_get_string_descriptor(handle, 3, 0x0409, text, sizeof text), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "libusb's own time-out ended it";

    sim::usbfs::UsbFaults flaky;
    flaky.noStringAttributes = true;
    // One failure is used up by the first read of the serial, so the same read succeeds the second
    // time on the same handle.
    flaky.serialStringFailures = 1;
    const auto probe = server.plug(spec(16, "0412ABCD"), flaky);
    EXPECT_EQ(sysfsText(server.node(probe), "serial"), "<none>");
    // Both attributes are missing from sysfs, while the device still gives its serial over
    // endpoint zero below.
    EXPECT_EQ(sysfsText(server.node(probe), "product"), "<none>");
    libusb_device_handle* probeHandle = open(probe, false);
    ASSERT_NE(probeHandle, nullptr);
    EXPECT_EQ(stringAt(probeHandle, 3), "<LIBUSB_ERROR_PIPE>");
    EXPECT_EQ(stringAt(probeHandle, 3), "0412ABCD");
}

TEST_F(UsbfsServerTest, DepartedAppearancesGoOnceNobodyHoldsThemAndLeaveNoDescriptors)
{
    // Listing the folder opens a descriptor of its own. That one is in both counts, so the
    // comparison is not disturbed.
    const auto countDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto port = server.plug(spec(16, "0412ABCD"));
    const auto other = server.plugForeign({});
    libusb_device_handle* held = open(port);
    ASSERT_NE(held, nullptr);
    // Counted with both devices plugged and one handle open, the state that the later count is
    // measured against.
    const auto before = countDescriptors();
    // Each round replaces both appearances, so 80 of them have gone by the end. One descriptor
    // leaked in each round would add 40.
    for (int cycle = 0; cycle < 40; ++cycle) {
        server.unplug(port);
        server.replug(other);
        server.replug(port);
    }
    // The first appearance is gone and still open here: its handle gets what a stale
    // one gets from the kernel, while the server keeps only what is on the bus.
    EXPECT_EQ(send(held, shortFrame(LoaderCommand::getInfo)), LIBUSB_ERROR_NO_DEVICE);
    // Only the current appearances of the two ports remain, even while a handle on the first one
    // is still open.
    EXPECT_EQ(server.appearancesKept(), 2u);
    close(held);
    // The handle counted at the start is closed by now, so the number may be lower but must not be
    // higher.
    EXPECT_LE(countDescriptors(), before);
    libusb_device_handle* fresh = open(port);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(send(fresh, shortFrame(LoaderCommand::getInfo)), LIBUSB_SUCCESS);
    EXPECT_EQ(reply(fresh, loaderInfoReplySize)[0], loaderReplyTag(LoaderCommand::getInfo));
}

// Uses no fixture, because the server has to be destroyed inside the test.
TEST(UsbfsServerLifetime, TestbedFolderGoesWithTheServer)
{
    std::string root;
    {
        UsbfsServer server;
        server.plug(spec(5, "FT5A0001"));
        // Copied out of the server, since the path is needed after the server has gone.
        root = server.rootDir();
        // The first device plugged gets number 2 on bus 3, so its node shows that the folder was
        // really filled.
        EXPECT_TRUE(std::filesystem::exists(root + "/dev/bus/usb/003/002"));
    }
    // The inner block has ended and destroyed the server, which has to take the whole folder with
    // it.
    EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
} // namespace usbfstest
