// A probe replayed from a trace, served as a usbfs node to the real libusb-1.0: what
// the node shows of the recorded device, how each recorded outcome reaches libusb, and
// the node following the replay off the bus and back.
#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "UsbfsFixture.h"
#include "sim/replay/RecordedProbe.h"
#include "trace/UsbTraceFormat.h"

namespace {

using sim::usbfs::NodeInfo;
using sim::usbfs::UsbfsServer;
using usbfstest::Bytes;

constexpr std::uint16_t vendorId = buildconstants::quorvaneVendorId;

// A Granite's descriptors as the provider records them, but for its strings at indices
// 4, 5 and 6, bcdDevice 3.21 and 250 mA: nothing the server would make of its own.
Bytes unusualDescriptors()
{
    // An 18-byte device descriptor followed by a 32-byte configuration (9 + 9 + 7 + 7), which is
    // the total length it states. Numbers of two bytes are low byte first, so 0x21, 0x03 is 3.21,
    // and the current is in units of 2 mA, so 125 is 250 mA.
    Bytes bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, vendorId & 0xFF, vendorId >> 8, 0x10, 0x00, 0x21, 0x03, 4, 5, 6, 1,
                9, 2, 32, 0, 1, 1, 0, 0x80, 125,
                9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                7, 5, 0x81, 2, 64, 0, 0,
                7, 5, 0x02, 2, 64, 0, 0};
    return bytes;
}

// The strings are carried by the arrival record itself, so a trace needs no string requests for
// the node to show them. The default time puts the arrival before the transfers, which are stamped
// 1 ms.
usbtrace::Device arrival(const std::string& device, const std::string& serial, double timeMs = 0.5)
{
    usbtrace::Device arrived;
    arrived.timeMs = timeMs;
    arrived.device = device;
    arrived.vendorId = vendorId;
    arrived.productId = 0x10;
    arrived.serial = serial;
    arrived.manufacturer = "Recorded Maker";
    arrived.product = "Recorded Probe";
    arrived.portPath = "4.2";
    arrived.descriptors = unusualDescriptors();
    return arrived;
}

usbtrace::Device departure(const std::string& device, double timeMs)
{
    usbtrace::Device left;
    left.timeMs = timeMs;
    left.device = device;
    left.event = usbtrace::Device::Event::left;
    return left;
}

// Always written for device 3-7; a test with a second appearance changes the device afterwards.
// `actual` is taken before the bytes are moved out of the argument, since the count would be lost
// after it.
usbtrace::Transfer bulk(bool in, const std::string& result, Bytes bytes, int length, double timeMs = 1)
{
    usbtrace::Transfer t;
    t.timeMs = timeMs;
    t.durationMs = 0.2;
    t.device = "3-7";
    t.in = in;
    t.endpoint = in ? sim::usbfs::bulkInEndpoint : sim::usbfs::bulkOutEndpoint;
    t.length = length;
    t.result = result;
    t.actual = static_cast<int>(bytes.size());
    t.bytes = std::move(bytes);
    return t;
}

// Direction and length come from the setup packet, so the record cannot contradict it. The length
// is low byte first: 2, 0 is 2 bytes.
usbtrace::Transfer control(std::array<std::uint8_t, 8> setup, const std::string& result, double durationMs = 0.2)
{
    usbtrace::Transfer t;
    t.timeMs = 1;
    t.durationMs = durationMs;
    t.device = "3-7";
    t.control = true;
    t.in = (setup[0] & 0x80) != 0;
    t.setup = setup;
    t.length = setup[6] | setup[7] << 8;
    t.result = result;
    return t;
}

// The probe a trace of these records holds, read as a trace file is.
sim::replay::RecordedProbe recorded(const std::vector<usbtrace::Record>& records)
{
    std::string text = usbtrace::encode(usbtrace::Header{usbtrace::formatVersion, "test", "1"}) + "\n";
    for (const usbtrace::Record& record : records)
        text += usbtrace::encode(record) + "\n";
    std::string error;
    const auto trace = usbtrace::parseTrace(text, error);
    EXPECT_TRUE(trace) << error;
    const auto probes = trace ? sim::replay::recordedProbes(*trace, nullptr, error) : std::nullopt;
    // Exactly one probe is expected, so all the arrivals in a list must carry the same serial. A
    // failure is noted and an empty probe returned, as a function with a result cannot use ASSERT.
    EXPECT_TRUE(probes && probes->size() == 1) << error;
    return probes && !probes->empty() ? probes->front() : sim::replay::RecordedProbe{};
}

std::string readFile(const std::string& path)
{
    // Read as binary, because descriptors hold zero bytes and must be compared unchanged. A file
    // that cannot be opened gives an empty string, which then fails the comparison.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReplayedNode : public usbfstest::UsbfsFixture {
protected:
    UsbfsServer::Port plug(const std::vector<usbtrace::Record>& records)
    {
        // The server may report after the fixture's members have gone: the lines outlive it.
        return server.plugReplay(recorded(records), "node.jsonl", [lines = lines](const std::string& line) {
            // The server may report while the test is reading the lines, so every access to them
            // takes this lock.
            std::lock_guard lock(lines->mutex);
            lines->said.push_back(line);
        });
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure.
    std::vector<std::string> reported() const
    {
        std::lock_guard lock(lines->mutex);
        return lines->said;
    }

    void forgetReported()
    {
        std::lock_guard lock(lines->mutex);
        lines->said.clear();
    }

    // Relies on withReplay running the callback before it returns, as the text is captured by
    // reference. It asks for the verdict without finishing the replay, so nothing is reported.
    std::string verdict(UsbfsServer::Port port)
    {
        std::string text;
        server.withReplay(port, [&](sim::replay::ReplayedProbe& replay) { text = replay.verdict(); });
        return text;
    }

    // The node goes some time after the transfer that ended the probe, so this waits up to five
    // seconds instead of looking once.
    bool goneSoon(UsbfsServer::Port port)
    {
        return server.waitForNode(port, [](const NodeInfo& node) { return !node.present; }, std::chrono::seconds(5));
    }

    // The lock and the lines sit in one shared object, so the copy of the pointer held by the
    // callback keeps both alive together.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> said;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(ReplayedNode, ShowsTheRecordedDescriptorsIdsAndStringsAndAnswersTheStandardRequestsItself)
{
    // The trace holds an arrival and no transfers, so there is nothing a request passed on to the
    // replay could match.
    const auto port = plug({arrival("3-7", "REC0042")});
    const NodeInfo node = server.node(port);
    ASSERT_TRUE(node.present);
    const Bytes recordedBytes = unusualDescriptors();
    EXPECT_EQ(readFile(node.sysPath + "/descriptors"), std::string(recordedBytes.begin(), recordedBytes.end()))
        << "byte for byte as recorded";
    EXPECT_EQ(readFile(node.sysPath + "/idVendor"), "3a7c\n");
    EXPECT_EQ(readFile(node.sysPath + "/idProduct"), "0010\n");
    EXPECT_EQ(readFile(node.sysPath + "/serial"), "REC0042\n");
    EXPECT_EQ(readFile(node.sysPath + "/manufacturer"), "Recorded Maker\n");
    EXPECT_EQ(readFile(node.sysPath + "/product"), "Recorded Probe\n");

    libusb_device_handle* handle = open(port, false);
    ASSERT_NE(handle, nullptr);
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &descriptor), LIBUSB_SUCCESS);
    // The bytes 0x21, 0x03 of the recorded descriptor, read low byte first.
    EXPECT_EQ(descriptor.bcdDevice, 0x0321);
    unsigned char text[64] = {};
    // An error comes back as its name, so a failed request shows in the comparison as text instead
    // of as an empty string.
    const auto string = [&](std::uint8_t index) {
        const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
        return n < 0 ? std::string(libusb_error_name(n)) : std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
    };
    EXPECT_EQ(string(descriptor.iManufacturer), "Recorded Maker");
    EXPECT_EQ(string(descriptor.iProduct), "Recorded Probe");
    EXPECT_EQ(string(descriptor.iSerialNumber), "REC0042");
    unsigned char configuration[64] = {};
    const int length = libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, 0, configuration, sizeof configuration);
    ASSERT_EQ(length, 32);
    // The configuration starts after the 18 bytes of the device descriptor and runs to the end.
    EXPECT_EQ(Bytes(configuration, configuration + length), Bytes(recordedBytes.begin() + 18, recordedBytes.end()));

    server.withReplay(port, [](sim::replay::ReplayedProbe& replay) {
        EXPECT_FALSE(replay.used()) << "the standard requests never reached the replay";
        EXPECT_FALSE(replay.divergence());
    });
}

TEST_F(ReplayedNode, EachRecordedOutcomeEndsItsUrbAsTheKernelReportsIt)
{
    const Bytes sent{0x08, 0x51, 0x56, 0x4C, 0x44};
    // As long as the read's buffer, so the babble case can expect a full buffer along with its
    // error.
    const Bytes sixtyFour(64, 0x5A);
    const Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // One recorded transfer and the one request the program makes for it. When `setup` is set it
    // decides the request, and `out` is looked at only without it.
    struct Case {
        const char* name;
        usbtrace::Transfer recorded;
        // What the program does: a bulk OUT of `out`, or else a bulk IN of 64 bytes;
        // or the control request `setup` when it is set.
        std::optional<Bytes> out;
        std::optional<std::array<std::uint8_t, 8>> setup;
        unsigned timeoutMs;
        int result;            // libusb's
        Bytes received;        // IN: the bytes libusb hands over
        bool stays;            // the node is still there afterwards
        const char* reported;  // what the replay says of the probe; null: that every transfer was matched
    };
    const std::array<std::uint8_t, 8> latency{0x40, 9, 16, 0, 1, 0, 0, 0};
    const std::array<std::uint8_t, 8> modemStatus{0xC0, 5, 0, 0, 1, 0, 2, 0};
    // Each case has a trace of its own. The node stays after a stall, babble or I/O error and goes
    // only where the recorded outcome was a missing device or the program diverged. The two cases
    // that last until libusb's own time-out have 300 ms, the others 1000 ms as a limit they should
    // not reach.
    const Case cases[] = {
        {"OUT completed", bulk(false, "completed", sent, 5), sent, {}, 1000, LIBUSB_SUCCESS, {}, true, nullptr},
        {"IN completed", bulk(true, "completed", ten, 64), {}, {}, 1000, LIBUSB_SUCCESS, ten, true, nullptr},
        {"OUT stalled", bulk(false, "stall", {}, 5), sent, {}, 1000, LIBUSB_ERROR_PIPE, {}, true, nullptr},
        {"IN babble", bulk(true, "overflow", sixtyFour, 64), {}, {}, 1000, LIBUSB_ERROR_OVERFLOW, sixtyFour, true,
         nullptr},
        {"IN error", bulk(true, "error", {}, 64), {}, {}, 1000, LIBUSB_ERROR_IO, {}, true, nullptr},
        {"IN without the device", bulk(true, "no_device", {}, 64), {}, {}, 1000, LIBUSB_ERROR_NO_DEVICE, {}, false,
         nullptr},
        {"OUT refused for I/O", bulk(false, "not submitted: LIBUSB_ERROR_IO", {}, 5), sent, {}, 1000,
         LIBUSB_ERROR_IO, {}, true, nullptr},
        {"OUT refused without the device", bulk(false, "not submitted: LIBUSB_ERROR_NO_DEVICE", {}, 5), sent, {},
         1000, LIBUSB_ERROR_NO_DEVICE, {}, false, nullptr},
        // The program gave the read up after ten bytes had come: libusb's own time-out
        // discards it now, and the ten bytes arrive with it.
        {"IN cancelled after ten bytes", bulk(true, "cancelled", ten, 64), {}, {}, 300, LIBUSB_ERROR_TIMEOUT, ten,
         true, nullptr},
        {"vendor request", control(latency, "completed"), {}, latency, 1000, 0, {}, true, nullptr},
        // Recorded timing out after 50 ms: it stays until libusb's own time-out.
        {"vendor request timed out", control(modemStatus, "timed_out", 50), {}, modemStatus, 300,
         LIBUSB_ERROR_TIMEOUT, {}, true, nullptr},
        {"OUT of other bytes", bulk(false, "completed", {0x08, 0x51, 0x00, 0x4C, 0x44}, 5), sent, {}, 1000,
         LIBUSB_ERROR_NO_DEVICE, {}, false,
         "trace line 3 has a bulk OUT of 5 bytes on endpoint 0x02; the program "
         "sent other bytes from byte 2 on (0x56 where the trace has 0x00)"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char name[8];
        // A new serial for each case, R01, R02 and so on. It is also the probe's name in the
        // reported line, so a line left over from another case would not match.
        std::snprintf(name, sizeof name, "R%02d", ++serial);
        // Cleared before plugging, so the comparison at the end sees only this case's lines.
        forgetReported();
        const auto port = plug({arrival("3-7", name), c.recorded});
        libusb_device_handle* handle = open(port);
        ASSERT_NE(handle, nullptr);
        int result = 0;
        Bytes received;
        if (c.setup) {
            const std::array<std::uint8_t, 8>& s = *c.setup;
            // Large enough for the longest data stage among the cases, the 2 bytes asked for by
            // `modemStatus`.
            unsigned char data[8] = {};
            // The value, index and length are put together from the setup bytes, low byte first:
            // 16, 0 is the value 16. This way the request sent has the same eight bytes as the
            // recorded one.
            result = libusb_control_transfer(handle, s[0], s[1], static_cast<std::uint16_t>(s[2] | s[3] << 8),
                                             static_cast<std::uint16_t>(s[4] | s[5] << 8), data,
                                             static_cast<std::uint16_t>(s[6] | s[7] << 8), c.timeoutMs);
            // libusb_control_transfer returns the number of bytes moved on success, while the
            // table has 0 for success. Errors are negative and stay as they are.
            if (result > 0)
                result = 0;
        } else if (c.out) {
            result = send(handle, *c.out, nullptr, c.timeoutMs);
        } else {
            received = receive(handle, 64, result, c.timeoutMs);
        }
        EXPECT_EQ(result, c.result) << libusb_error_name(result);
        // Compared after errors too: a read that overflowed or timed out still hands over the
        // bytes that had come.
        EXPECT_EQ(received, c.received);
        close(handle);
        if (c.stays) {
            EXPECT_TRUE(server.node(port).present);
        } else {
            EXPECT_TRUE(goneSoon(port)) << "the node left with the replayed probe";
            // Looks again once the server has worked through what it had pending, so a node that
            // went and came straight back would be caught.
            server.flush();
            EXPECT_FALSE(server.node(port).present) << "for good";
        }
        // Said once, as it happens or at the end.
        server.withReplay(port, [](sim::replay::ReplayedProbe& replay) { replay.finish(); });
        // The whole list is compared, so a second line fails as well as a wrong one. After a
        // divergence, finish() must not add a verdict of its own.
        EXPECT_EQ(reported(), std::vector<std::string>{"replay of node.jsonl, probe " + std::string(name) + ": " +
                                                       (c.reported ? c.reported
                                                                   : "every one of its 1 transfers was matched")});
    }
}

TEST_F(ReplayedNode, LeavesAndComesBackWhereTheTraceDidAtANewDeviceNumberFailingWhatWasPending)
{
    const Bytes connect{0x01, 0x51, 0x56, 0x4C, 0x44};
    // Transfers are written for 3-7 unless told otherwise, and this one belongs to the second
    // appearance. It ends at 210 ms, after the arrival of 3-8 at 200 ms.
    auto second = bulk(false, "completed", connect, 5, 210);
    second.device = "3-8";
    const auto port = plug({arrival("3-7", "REC0042"), bulk(false, "completed", connect, 5), departure("3-7", 100),
                            arrival("3-8", "REC0042", 200), second});
    // Kept to tell the returned node from the old one.
    const int first = server.node(port).device;
    libusb_device_handle* handle = open(port);
    ASSERT_NE(handle, nullptr);

    // A read waits meanwhile, as the program's reader does: the departure fails it.
    unsigned char buffer[64];
    libusb_transfer* read = libusb_alloc_transfer(0);
    int readDone = 0;
    // A time-out of 0 means none, so the read cannot end by itself and its end has to come from
    // the departure. The trace has no line for it; it just waits.
    libusb_fill_bulk_transfer(read, handle, sim::usbfs::bulkInEndpoint, buffer, sizeof buffer,
                              [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &readDone, 0);
    ASSERT_EQ(libusb_submit_transfer(read), LIBUSB_SUCCESS);
    EXPECT_EQ(send(handle, connect), LIBUSB_SUCCESS);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // libusb runs the callback only while events are handled, so the test does that in slices of
    // 20 ms until the read ends or five seconds are over. Passing `readDone` keeps a call from
    // waiting on when the callback has already run.
    while (!readDone && std::chrono::steady_clock::now() < limit) {
        timeval wait{0, 20'000};
        libusb_handle_events_timeout_completed(context, &wait, &readDone);
    }
    ASSERT_TRUE(readDone);
    EXPECT_EQ(read->status, LIBUSB_TRANSFER_NO_DEVICE);
    // A transfer still in flight must not be freed, which is why the assertion above comes first.
    libusb_free_transfer(read);
    close(handle);

    // Being present is not enough, as the old node may not have gone yet: the device number has to
    // have changed too.
    ASSERT_TRUE(server.waitForNode(port, [first](const NodeInfo& node) { return node.present && node.device != first; },
                                   std::chrono::seconds(5)))
        << "back as a new device";
    libusb_device_handle* again = open(port);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(send(again, connect), LIBUSB_SUCCESS);
    // The two writes, one in each appearance. The read that failed with the departure is not
    // counted.
    EXPECT_EQ(verdict(port), "every one of its 2 transfers was matched");
}

} // namespace
