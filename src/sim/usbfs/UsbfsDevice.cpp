// A served probe's usbfs node: the ioctls libusb-1.0 makes, answered as the kernel does.
#include "sim/usbfs/UsbfsDevice.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/ioctl.h>

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include "loader/LittleEndian.h"
#include "platform/QuorvaneDriver.h"

namespace sim::usbfs {

namespace {

// submitUrb() copies a client's URB out as this struct, and finish() writes status and
// actual_length back at their offsets in it. A build with another layout would read and write the
// wrong bytes of client memory, so it has to fail here.
static_assert(sizeof(usbdevfs_urb) == 56 && offsetof(usbdevfs_urb, buffer) == 16 &&
                  offsetof(usbdevfs_urb, actual_length) == 28,
              "the layout libusb-1.0 uses on x86-64");
// syncControl() takes the first eight bytes as the setup packet and follows the data pointer at
// offset 16, so both rest on this layout.
static_assert(sizeof(usbdevfs_ctrltransfer) == 24 && offsetof(usbdevfs_ctrltransfer, data) == 16);

// What GET_CAPABILITIES reports, so each flag is a promise the handlers have to keep. Reaping
// after a disconnect, for instance, holds because handle() serves the two reap requests before it
// looks at gone_, and the missing packet size limit because submitUrb() takes a buffer of any
// length that is not negative.
constexpr std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// How long a reap waits for a URB to finish before it answers that none did (EAGAIN, or
// ENODEV once the device left): a millisecond at first, twice as long after each such
// answer, up to 32 ms. libusb polls the node, which the emulation always reports ready
// (a real kernel would have it sleep in poll(), and raise an error there once the device
// left), so answering at once would make a waiting libusb spin; each round trip through
// umockdev costs some 0.4 ms of CPU. A finishing URB ends the wait at once, and the reap
// right after a URB was handed over is answered at once (libusb reaps until told there
// is no more), so round trips lose nothing; a transfer's time-out is noticed up to one
// wait late.
constexpr emu::Clock::Nanos firstHoldNanos = emu::Clock::nanosPerMilli;
// The shift is capped here: 1 ms << 5 is the 32 ms limit.
constexpr int holdDoublings = 5;
// The deadline of a reap that waits without limit (REAPURB). expireReaps() passes over it, so such
// a reap ends only with a finished URB, the device leaving or its client going.
constexpr emu::Clock::Nanos forever = std::numeric_limits<emu::Clock::Nanos>::max();

// Fills the part of an oversized read's buffer that the real data does not reach, so the client
// finds its buffer full to the brim.
constexpr std::uint8_t oversizedFill = 0xA5;

// How long a departed device waits for its clients to reap the URBs its departure
// failed before it is dropped all the same (a client that closed without reaping).
constexpr emu::Clock::Nanos retireAfterNanos = 5'000 * emu::Clock::nanosPerMilli;

// FTDI requests that read from the chip (those that write go to the simulated chip).
constexpr std::uint8_t ftdiPollModemStatus = 0x05;
constexpr std::uint8_t ftdiGetLatencyTimer = 0x0A;

// The URB status for how the simulated probe finished a transfer.
int urbStatusFor(DWORD error)
{
    // These are the values the kernel puts in a URB's status: negative errnos. -ENOENT is what an
    // unlinked URB carries; an error without a case of its own ends as a protocol error.
    switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_DEVICE_NOT_CONNECTED: return -ENODEV;
    case ERROR_OPERATION_ABORTED: return -ENOENT;
    default: return -EPROTO;
    }
}

// The errno SUBMITURB fails with for a transfer the replay refused: libusb makes
// LIBUSB_ERROR_NO_DEVICE of ENODEV, LIBUSB_ERROR_NO_MEM of ENOMEM, and an I/O error of
// anything else, so the program sees the error the trace recorded.
int submitErrnoFor(int libusbError)
{
    // Positive errnos, unlike the URB statuses above, because reply() passes them on as the
    // ioctl's errno.
    switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    default: return EIO;
    }
}

// What a replayed probe knows a URB by: a number it compares and never follows.
const void* replayTagPointer(std::uint64_t tag)
{
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(tag));
}

// Takes one from a fault count (-1: always, 0: never).
bool takeFault(int& count)
{
    // A count of 2 gives true, true, then false for good; -1 is left as it is and gives true each
    // time. Asking uses the fault up, so call this only where the fault is then really applied.
    if (count == 0)
        return false;
    if (count > 0)
        --count;
    return true;
}

std::size_t wholePackets(std::size_t length)
{
    // Rounds up to a multiple of 64: 100 becomes 128, 64 stays 64 and 0 stays 0.
    return (length + bulkPacketSize - 1) / bulkPacketSize * bulkPacketSize;
}

// Completes one ioctl. A failure is result -1 with a positive errno. Each ioctl needs exactly one
// such answer, given before handle() returns or, for a reap that is held, later through
// answerHeld().
void reply(UMockdevIoctlClient* client, long result, int error = 0)
{
    umockdev_ioctl_client_complete(client, result, error);
}

// Follows the pointer stored at `offset` in `data` and maps `length` bytes of the client's memory
// behind it. Gives null when that memory cannot be reached; the error's text is dropped, since
// callers need only know that it failed.
GObjectRef<UMockdevIoctlData> resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    auto child = GObjectRef<UMockdevIoctlData>::adopt(umockdev_ioctl_data_resolve(data, offset, length, &error));
    if (error)
        g_error_free(error);
    return child;
}

// The client memory an ioctl names; when it cannot be reached, answers EFAULT.
GObjectRef<UMockdevIoctlData> reach(UMockdevIoctlClient* client, UMockdevIoctlData* data, std::size_t offset,
                                    std::size_t length)
{
    // When this gives null the ioctl has been answered already, so a caller must return without
    // replying again.
    auto child = resolve(data, offset, length);
    if (!child)
        reply(client, -1, EFAULT);
    return child;
}

// Copies the struct out instead of casting the pointer, so the alignment of the mapped bytes does
// not matter. `data` must hold at least sizeof(T) bytes, which callers ensure by resolving that
// length first.
template <class T>
T fieldsOf(const UMockdevIoctlData* data)
{
    T fields;
    std::memcpy(&fields, data->data, sizeof fields);
    return fields;
}

// Copies at most as many bytes as the data holds; the bytes a shorter argument lacks stay zero.
std::uint32_t get32(const UMockdevIoctlData* data)
{
    std::uint32_t value = 0;
    std::memcpy(&value, data->data, std::min<std::size_t>(sizeof value, static_cast<std::size_t>(data->data_len)));
    return value;
}

// Two upper-case digits a byte without separators, as umockdev's records take binary contents:
// {0x12, 0x01} becomes "1201".
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, "%02X", byte);
        text += two;
    }
    return text;
}

// A sysfs text attribute as a binary record line, so any bytes of it survive.
std::string textAttribute(const char* name, const std::string& value)
{
    return std::string("H: ") + name + "=" + hex(std::vector<std::uint8_t>(value.begin(), value.end())) + "0A\n";
}

} // namespace

// A node for a simulated probe. The generation is read once here and goes along with every later
// transfer and pipe control, so the node stays tied to the probe as it was when the node was made.
// probe_ has to be declared before generation_ and descriptors_: members are initialized in the
// order of their declaration, and these two read probe_ after the parameter was moved from.
UsbfsDevice::UsbfsDevice(ServerContext& context, std::shared_ptr<Probe> probe, UsbFaults& faults, int port,
                         int device)
    : context_(context),
      probe_(std::move(probe)),
      faults_(faults),
      generation_(probe_->generation()),
      port_(port),
      device_(device),
      descriptors_(describe(*probe_, faults)),
      handler_(GObjectRef<UMockdevIoctlBase>::adopt(umockdev_ioctl_base_new())),
      kernelDriver_(faults.kernelDriver)
{
    connectSignals();
}

// A node for another maker's device. It has neither probe_ nor replay_, so it answers standard
// requests from its descriptors, while bulk URBs fail with ENOENT and vendor requests stall.
UsbfsDevice::UsbfsDevice(ServerContext& context, const ForeignSpec& spec, unsigned generation, UsbFaults& faults,
                         int port, int device)
    : context_(context),
      faults_(faults),
      generation_(generation),
      port_(port),
      device_(device),
      descriptors_(describeForeign(spec)),
      handler_(GObjectRef<UMockdevIoctlBase>::adopt(umockdev_ioctl_base_new()))
{
    connectSignals();
}

// A node for a probe played back from a trace. Standard control requests are answered here from
// the recorded descriptors; other control URBs and all bulk URBs go to the replay. As in the
// constructor for a simulated probe, replay_ must be declared before the members that read it.
UsbfsDevice::UsbfsDevice(ServerContext& context, std::shared_ptr<replay::ReplayedProbe> replay, UsbFaults& faults,
                         int port, int device)
    : context_(context),
      replay_(std::move(replay)),
      faults_(faults),
      generation_(replay_->generation()),
      port_(port),
      device_(device),
      descriptors_(describeRecorded(replay_->identity())),
      handler_(GObjectRef<UMockdevIoctlBase>::adopt(umockdev_ioctl_base_new())),
      kernelDriver_(faults.kernelDriver)
{
    // A recorded device may number its endpoints differently, so the list is rebuilt from the bulk
    // endpoints of its recorded interfaces. submitUrb() and knownEndpoint() go by this list.
    bulkEndpoints_.clear();
    for (const usbhost::InterfaceSummary& interface : replay_->interfaces())
        for (const usbhost::EndpointSummary& endpoint : interface.endpoints)
            if ((endpoint.attributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_BULK)
                bulkEndpoints_.push_back(endpoint.address);
    connectSignals();
}

// Shared end of the three constructors: derives the node and sysfs paths from the bus, port and
// device numbers, then connects the handler's signals. Device 7 gets a node name ending in "/007".
// The callbacks receive the gate and not the device, because they may still come once the device
// is gone.
void UsbfsDevice::connectSignals()
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", UsbfsServer::busNumber, device_);
    devNode_ = node;
    sysPath_ = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(UsbfsServer::busNumber) + "/" +
               std::to_string(UsbfsServer::busNumber) + "-" + std::to_string(port_);
    // The gate outlives the device: the handler answers clients that still hold the
    // node after the server has dropped it, and frees the gate when it goes itself.
    gate_ = new Gate{&context_, this, port_, Gate::Handshake::none};
    // This first connection owns the gate: its destroy notification deletes it when the handler
    // drops the closure. The two connections below merely borrow the pointer, so they must not
    // free it.
    g_signal_connect_data(handler_.get(), "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), gate_,
                          [](gpointer gate, GClosure*) { delete static_cast<Gate*>(gate); }, GConnectFlags{});
    g_signal_connect(handler_.get(), "client-connected", G_CALLBACK(&UsbfsDevice::onConnected), gate_);
    g_signal_connect(handler_.get(), "client-vanished", G_CALLBACK(&UsbfsDevice::onVanished), gate_);
}

UsbfsDevice::~UsbfsDevice()
{
    // Under the context's lock, or once no callback can come any more.
    gate_->device = nullptr;
}

// Tells whether the departed device can be dropped: it must have left and been detached, and every
// client must have reaped its URBs and hold no waiting reap. Once more than five seconds have
// passed since it left, clients with URBs outstanding no longer keep it.
bool UsbfsDevice::retirable(emu::Clock::Nanos now) const
{
    if (!gone_ || !detached_)
        return false;
    if (now - leftAt_ > retireAfterNanos)
        return true;
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const auto& entry) { return entry.second->urbs.empty() && !entry.second->heldTarget; });
}

// The device as a umockdev record: P is the sysfs path, N the node with its contents, E a udev
// property, A a text attribute and H an attribute in hex. Node contents and the descriptors
// attribute come from the same d.all(), so a client sees the same bytes whichever it reads.
std::string UsbfsDevice::record() const
{
    const UsbDescriptors& d = descriptors_;
    const int bus = UsbfsServer::busNumber;
    char ids[64];
    // The record wants the path without its leading "/sys", the four characters cut here.
    std::string r = "P: " + sysPath_.substr(4) + "\n";
    std::snprintf(ids, sizeof ids, "N: bus/usb/%03d/%03d=", bus, device_);
    r += ids + hex(d.all()) + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" + devNode_ + "\n";
    std::snprintf(ids, sizeof ids, "E: BUSNUM=%03d\nE: DEVNUM=%03d\n", bus, device_);
    r += ids;
    // The kernel's numbering for USB nodes: major 189 and 128 minors a bus. Bus 1 device 5 is
    // minor 4, bus 2 device 3 is minor 130.
    std::snprintf(ids, sizeof ids, "E: MAJOR=189\nE: MINOR=%d\n", (bus - 1) * 128 + device_ - 1);
    r += ids;
    std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\nE: TYPE=0/0/0\n", d.vendorId, d.productId, d.bcdDevice);
    r += ids;
    std::snprintf(ids, sizeof ids, "E: ID_VENDOR_ID=%04x\nE: ID_MODEL_ID=%04x\n", d.vendorId, d.productId);
    r += ids;
    // Attribute values end with a newline, as the kernel writes them.
    std::snprintf(ids, sizeof ids, "A: busnum=%d\\n\nA: devnum=%d\\n\nA: devpath=%d\\n\n", bus, device_, port_);
    r += ids;
    // With a three-digit configuration value this text is 62 characters plus the terminating zero,
    // so it only just fits the 64 bytes of `ids`. Anything added here needs a larger buffer, since
    // snprintf would cut the text without a word.
    std::snprintf(ids, sizeof ids, "A: speed=12\\n\nA: version= 2.00\\n\nA: bConfigurationValue=%u\\n\n",
                  static_cast<unsigned>(d.activeConfiguration));
    r += ids;
    r += "A: bNumConfigurations=1\\n\n";
    r += "A: bNumInterfaces= 1\\n\nA: bDeviceClass=00\\n\n";
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n", d.vendorId,
                  d.productId, d.bcdDevice);
    r += ids;
    // An attribute is left out when its string descriptor is not served, as the kernel shows no
    // file for a string it could not read. The fault leaves out all three even though the
    // descriptors exist.
    if (!faults_.noStringAttributes) {
        if (d.strings.count(d.manufacturerIndex))
            r += textAttribute("manufacturer", d.manufacturer);
        if (d.strings.count(d.productIndex))
            r += textAttribute("product", d.product);
        if (d.strings.count(d.serialIndex))
            r += textAttribute("serial", d.serial);
    }
    r += "H: descriptors=" + hex(d.all()) + "\n";
    return r;
}

// --- entry points on umockdev's worker thread ------------------------------------

gboolean UsbfsDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    // The lock is reached through the gate because the device may be gone already, and
    // gate->device may be read only under that lock: the destructor clears it.
    auto* gate = static_cast<Gate*>(data);
    std::lock_guard lock(gate->context->mutex);
    UsbfsDevice* device = gate->device;
    if (device == nullptr || device->shutDown_) {
        // Gone, with nothing left to reap: what the kernel answers a stale handle.
        ++gate->context->nodeCounters[gate->port].ioctls;
        reply(client, -1, ENODEV);
        return TRUE;
    }
    // What is due before the call, and what the call made due at once (a reply).
    device->context_.clock.runDue();
    device->handle(client);
    device->context_.clock.runDue();
    device->context_.settle();
    return TRUE;
}

void UsbfsDevice::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data)
{
    // A connection the handshake awaits is marked as seen and wakes whoever waits on `changed`; it
    // does not count as an open. Later connections find the handshake no longer awaited and are
    // counted.
    auto* gate = static_cast<Gate*>(data);
    std::lock_guard lock(gate->context->mutex);
    if (gate->handshake == Gate::Handshake::awaited) {
        gate->handshake = Gate::Handshake::seen;
        gate->context->changed.notify_all();
        return;
    }
    ++gate->context->nodeCounters[gate->port].opens;
}

void UsbfsDevice::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* gate = static_cast<Gate*>(data);
    std::lock_guard lock(gate->context->mutex);
    UsbfsDevice* device = gate->device;
    // Nothing to tidy up in either case: shutdown() has already cleared the clients.
    if (device == nullptr || device->shutDown_)
        return;
    device->vanished(client);
    device->context_.settle();
}

// Clients are entered at their first ioctl, not when they connect. The entry shares ownership of
// umockdev's client object, so a held reap can still be answered after the call that brought it
// has returned. The Client lives on the heap, so its address stays the same while the map changes;
// claimedBy_ and the completion handlers rely on that.
UsbfsDevice::Client& UsbfsDevice::clientFor(UMockdevIoctlClient* client)
{
    auto& entry = clients_[client];
    if (!entry) {
        entry = std::make_unique<Client>();
        entry->client = GObjectRef<UMockdevIoctlClient>::share(client);
    }
    return *entry;
}

// Dispatches one ioctl in three steps: count it, serve reaps, then refuse everything else if the
// device has left. The order matters, since a request refused with ENODEV is still counted and a
// departed device's failed URBs can still be collected.
void UsbfsDevice::handle(UMockdevIoctlClient* ioctlClient)
{
    const unsigned long request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    Client& client = clientFor(ioctlClient);
    UsbfsCounters& count = context_.counters;
    NodeCounters& node = context_.nodeCounters[port_];
    ++node.ioctls;
    // Only synchronous control requests are counted here. Those sent as URBs are added in
    // submitUrb() once their setup packet has been checked, so controlRequests covers both ways.
    if (request == USBDEVFS_CONTROL)
        ++node.controlRequests;
    switch (request) {
    // Reaping goes on after the device left: the URBs it failed are still to collect.
    case USBDEVFS_REAPURB:
        ++count.reapUrb;
        reapUrb(client, arg, true);
        return;
    case USBDEVFS_REAPURBNDELAY:
        ++count.reapUrbNoDelay;
        reapUrb(client, arg, false);
        return;
    case USBDEVFS_SUBMITURB: ++count.submitUrb; break;
    case USBDEVFS_DISCARDURB: ++count.discardUrb; break;
    case USBDEVFS_CONTROL: ++count.control; break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_IOCTL: ++count.claimRelease; break;
    default: ++count.other; break;
    }
    if (gone_) {
        reply(ioctlClient, -1, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_SUBMITURB: submitUrb(client, arg); return;
    case USBDEVFS_DISCARDURB: discardUrb(client, arg); return;
    case USBDEVFS_CONTROL: syncControl(client, arg); return;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_IOCTL: claimInterface(client, arg, request); return;
    default: otherIoctl(client, arg, request); return;
    }
}

// Forgets a client that closed the node or died. Its URBs are cancelled but not finished, as
// nobody is left to reap them.
void UsbfsDevice::vanished(UMockdevIoctlClient* ioctlClient)
{
    const auto it = clients_.find(ioctlClient);
    if (it == clients_.end())
        return;
    Client& client = *it->second;
    for (auto& urb : client.urbs) {
        cancel(*urb);
        // The replay takes the transfer back: a read it still holds would otherwise take
        // the next answer from whoever reads after.
        if (urb->replayTag && !urb->done)
            replay_->cancel(replayTagPointer(urb->replayTag));
    }
    // Must come before the erase: claimedBy_ points at the Client destroyed there, and a stale
    // pointer would keep the interface claimed for good.
    releaseClaim(client);
    clients_.erase(it);
}

// --- URBs -------------------------------------------------------------------------

void UsbfsDevice::submitUrb(Client& client, UMockdevIoctlData* arg)
{
    UMockdevIoctlClient* ioctlClient = client.client.get();
    auto urbData = reach(ioctlClient, arg, 0, sizeof(usbdevfs_urb));
    if (!urbData)
        return;
    const auto fields = fieldsOf<usbdevfs_urb>(urbData.get());
    if (fields.buffer_length < 0) {
        reply(ioctlClient, -1, EINVAL);
        return;
    }
    auto urb = std::make_unique<Urb>();
    // The URB's address in the client's own memory. It serves as the URB's name: DISCARDURB gives
    // the same address to pick the URB to cancel.
    urb->address = urbData->client_addr;
    urb->type = fields.type;
    urb->endpoint = fields.endpoint;
    urb->flags = fields.flags;
    urb->length = static_cast<std::size_t>(fields.buffer_length);
    // An empty URB maps no memory and leaves urb->buffer null, so later code has to check the
    // buffer or know that the length is not zero.
    if (urb->length > 0) {
        urb->buffer = reach(ioctlClient, urbData.get(), offsetof(usbdevfs_urb, buffer), urb->length);
        if (!urb->buffer)
            return;
    }
    urb->urb = std::move(urbData);

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Only the endpoint number counts, not the direction bit: 0x00 and 0x80 both pass, 0x81
        // does not.
        if ((urb->endpoint & 0x7F) != 0) {
            reply(ioctlClient, -1, ENOENT);
            return;
        }
        // The buffer starts with the eight-byte setup packet and must have room for the wLength
        // bytes after it: a request for 18 bytes needs at least 26. The test for eight bytes comes
        // first, since a URB without data has no buffer to read wLength from.
        if (urb->length < 8 || le::get16(urb->buffer->data + 6) + 8u > urb->length) {
            reply(ioctlClient, -1, EINVAL);
            return;
        }
        ++context_.nodeCounters[port_].controlRequests;
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // Without a probe or a replay there is nothing to move bulk data, so another maker's
        // device ends here whatever the endpoint.
        if ((!probe_ && !replay_) || !bulkEndpoint(urb->endpoint)) {
            reply(ioctlClient, -1, ENOENT);
            return;
        }
        // The kernel claims the interface for a client that did not.
        if (claimedBy_ != &client) {
            if (claimedBy_ || kernelDriver_) {
                reply(ioctlClient, -1, EBUSY);
                return;
            }
            claimedBy_ = &client;
        }
    } else {
        // The types below BULK that get here are isochronous and interrupt, for which no endpoint
        // is served: ENOENT. A number above BULK is no URB type at all: EINVAL.
        reply(ioctlClient, -1, urb->type <= USBDEVFS_URB_TYPE_BULK ? ENOENT : EINVAL);
        return;
    }

    // Standard requests are answered from the descriptors even for a replayed probe, so only class
    // and vendor requests and bulk transfers are matched against the trace. The buffer is there to
    // read, because a control URB of fewer than eight bytes was refused above.
    const bool standard =
        urb->type == USBDEVFS_URB_TYPE_CONTROL && (urb->buffer->data[0] & USB_TYPE_MASK) == USB_TYPE_STANDARD;
    if (replay_ && !standard) {
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
            ++context_.counters.controlUrbs;
        else if (urb->endpoint & USB_DIR_IN)
            ++context_.counters.bulkInUrbs;
        else
            ++context_.counters.bulkOutUrbs;
        // The replay answers later, on the clock, never inside its submit.
        if (const int refused = submitReplayed(*urb)) {
            reply(ioctlClient, -1, refused);
            return;
        }
        // Listed only once the replay has taken it. A refused URB goes with this call, and the
        // client, told that its submit failed, will not expect to reap it.
        client.urbs.push_back(std::move(urb));
        client.emptyReaps = 0;
        reply(ioctlClient, 0);
        return;
    }

    // Listed before it is started, because a fault or a control request finishes the URB inside
    // the calls below, and a finished URB must have an owner in client.urbs for `completed` to
    // point at. The reference is taken first, since the move empties `urb`.
    Urb& submitted = *urb;
    client.urbs.push_back(std::move(urb));
    client.emptyReaps = 0;
    if (submitted.type == USBDEVFS_URB_TYPE_CONTROL) {
        ++context_.counters.controlUrbs;
        submitControl(client, submitted);
    } else if (submitted.endpoint & USB_DIR_IN) {
        ++context_.counters.bulkInUrbs;
        submitBulkIn(client, submitted);
    } else {
        ++context_.counters.bulkOutUrbs;
        submitBulkOut(client, submitted);
    }
    reply(ioctlClient, 0);
}

// Control URBs are answered within the submit. No value from control() is a stall (-EPIPE). An IN
// request returns the bytes it was given; an OUT request counts all of its wLength as moved.
void UsbfsDevice::submitControl(Client& client, Urb& urb)
{
    if (faults_.neverAnswerControl)
        return; // in flight until discarded or the device leaves
    const std::uint8_t* setup = urb.buffer->data;
    const auto in = control(setup);
    if (!in)
        finish(client, urb, -EPIPE, nullptr, 0);
    else if (setup[0] & USB_DIR_IN)
        finish(client, urb, 0, in->data(), in->size());
    else
        finish(client, urb, 0, nullptr, le::get16(setup + 6));
}

void UsbfsDevice::submitBulkIn(Client& client, Urb& urb)
{
    // The faults are tried in this order and the first that applies ends the URB, so a read that
    // stalls takes nothing from the zero-length count.
    if (takeFault(faults_.stallIn)) {
        finish(client, urb, -EPIPE, nullptr, 0);
        return;
    }
    if (takeFault(faults_.zeroLengthIn)) {
        finish(client, urb, 0, nullptr, 0);
        return;
    }
    if (faults_.neverAnswerIn)
        return; // in flight until discarded or the device leaves
    // The device sends whole packets: one that does not fit the buffer is babble.
    urb.transfer = std::make_shared<emu::Transfer>(emu::Transfer::Direction::read, wholePackets(urb.length), nullptr);
    // The handler keeps plain pointers to the client and the URB. finish() and cancel() therefore
    // take it off the transfer before either can be destroyed.
    urb.transfer->setCompletionHandler(
        [this, client = &client, urb = &urb](emu::Transfer& transfer) { inFinished(*client, *urb, transfer); });
    probe_->submitPipe(Probe::inPipe, urb.transfer, generation_);
}

// Turns what the probe delivered into the URB's result. A failed transfer keeps the bytes that had
// arrived. The oversized fault is only taken when there is data, so an empty read does not use it
// up.
void UsbfsDevice::inFinished(Client& client, Urb& urb, const emu::Transfer& transfer)
{
    const std::vector<std::uint8_t>& bytes = transfer.data();
    const int status = urbStatusFor(transfer.error());
    if (status != 0) {
        finish(client, urb, status, bytes.data(), std::min(bytes.size(), urb.length));
    } else if (!bytes.empty() && takeFault(faults_.oversizedIn)) {
        std::vector<std::uint8_t> brim(urb.length, oversizedFill);
        std::copy_n(bytes.begin(), std::min(bytes.size(), brim.size()), brim.begin());
        finish(client, urb, -EOVERFLOW, brim.data(), brim.size());
    } else if (bytes.size() > urb.length) {
        // Possible because the read was rounded up to whole packets: a URB of 100 bytes asks for
        // 128, and if 110 arrive the client gets the first 100 and -EOVERFLOW.
        finish(client, urb, -EOVERFLOW, bytes.data(), urb.length);
    } else {
        // A short read is normally a success. With this flag 40 bytes into a 64-byte buffer give
        // -EREMOTEIO, yet the 40 bytes are still copied and counted.
        const bool shortNotOk = (urb.flags & USBDEVFS_URB_SHORT_NOT_OK) && bytes.size() < urb.length;
        finish(client, urb, shortNotOk ? -EREMOTEIO : 0, bytes.data(), bytes.size());
    }
}

void UsbfsDevice::submitBulkOut(Client& client, Urb& urb)
{
    // A stalled write never reaches the probe, and the URB reports nothing sent.
    if (takeFault(faults_.stallOut)) {
        finish(client, urb, -EPIPE, nullptr, 0);
        return;
    }
    urb.transfer = std::make_shared<emu::Transfer>(emu::Transfer::Direction::write, urb.length,
                                                   urb.buffer ? urb.buffer->data : nullptr);
    urb.transfer->setCompletionHandler([this, client = &client, urb = &urb](emu::Transfer& transfer) {
        finish(*client, *urb, urbStatusFor(transfer.error()), nullptr, transfer.transferred());
    });
    probe_->submitPipe(Probe::outPipe, urb.transfer, generation_);
}

// Translates a URB into the replay's request and submits it. Returns 0, or the errno SUBMITURB
// should fail with. A control URB is taken apart into setup fields and, for OUT, the data from
// byte 8 on; submitUrb() has checked that wLength bytes follow there.
int UsbfsDevice::submitReplayed(Urb& urb)
{
    usbhost::UsbRequest request;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        const std::uint8_t* setup = urb.buffer->data;
        const std::uint16_t length = le::get16(setup + 6);
        request = usbhost::UsbRequest::controlTransfer(setup[0], setup[1], le::get16(setup + 2), le::get16(setup + 4),
                                                       length, 0);
        if (!request.in)
            request.data.assign(setup + 8, setup + 8 + length);
    } else if (urb.endpoint & USB_DIR_IN) {
        request = usbhost::UsbRequest::bulkIn(urb.endpoint, urb.length);
    } else {
        const std::uint8_t* data = urb.buffer ? urb.buffer->data : nullptr;
        request = usbhost::UsbRequest::bulkOut(urb.endpoint, data ? std::vector<std::uint8_t>(data, data + urb.length)
                                                                  : std::vector<std::uint8_t>{});
    }
    // The counter belongs to the context, so the devices of one context never share a tag. The
    // callback carries the tag and not the URB, which may have been reaped or dropped by the time
    // the answer comes.
    const std::uint64_t tag = ++context_.lastReplayTag;
    // Holds the device weakly: an answer that comes after the device was destroyed finds nothing
    // to lock and is dropped.
    const std::weak_ptr<UsbfsDevice*> alive = alive_;
    const int submitted = replay_->submit(generation_, std::move(request), replayTagPointer(tag),
                                          [alive, tag](const usbhost::UsbOutcome& outcome) {
                                              if (const auto device = alive.lock())
                                                  (*device)->replayAnswered(tag, outcome);
                                          });
    if (submitted != LIBUSB_SUCCESS)
        return submitErrnoFor(submitted);
    // Set only once the replay took the transfer, because a tag that is not zero makes
    // discardUrb() and vanished() cancel it there.
    urb.replayTag = tag;
    return 0;
}

// The replay's answer, as the kernel reports it in the URB's status. A transfer that
// was cancelled or timed out in the trace waits for libusb to discard it, as libusb
// cancels and times transfers out itself.
void UsbfsDevice::replayAnswered(std::uint64_t tag, const usbhost::UsbOutcome& outcome)
{
    // Looks the tag up among the URBs of every client. When none has it, or that URB is done
    // because the device left, the answer is ignored.
    for (auto& [key, client] : clients_) {
        for (auto& urb : client->urbs) {
            if (urb->replayTag != tag || urb->done)
                continue;
            const bool ended = outcome.status == LIBUSB_TRANSFER_CANCELLED || outcome.status == LIBUSB_TRANSFER_TIMED_OUT;
            if (ended && !urb->discarding) {
                urb->parked = outcome;
                return;
            }
            // Stands for any status the switch does not name.
            int status = -EPROTO;
            switch (outcome.status) {
            case LIBUSB_TRANSFER_COMPLETED: status = 0; break;
            case LIBUSB_TRANSFER_CANCELLED:
            case LIBUSB_TRANSFER_TIMED_OUT: status = -ENOENT; break;
            case LIBUSB_TRANSFER_STALL: status = -EPIPE; break;
            case LIBUSB_TRANSFER_OVERFLOW: status = -EOVERFLOW; break;
            case LIBUSB_TRANSFER_NO_DEVICE: status = -ENODEV; break;
            case LIBUSB_TRANSFER_ERROR: status = -EPROTO; break;
            }
            finishReplayed(*client, *urb, status, outcome);
            return;
        }
    }
}

void UsbfsDevice::finishReplayed(Client& client, Urb& urb, int status, const usbhost::UsbOutcome& outcome)
{
    // For a control transfer the direction is in the setup packet's first byte, since its endpoint
    // number says nothing of it; for bulk it is the endpoint's top bit. An OUT transfer passes no
    // data but still reports how much was moved.
    const bool in = urb.type == USBDEVFS_URB_TYPE_CONTROL ? (urb.buffer->data[0] & USB_DIR_IN) != 0
                                                          : (urb.endpoint & USB_DIR_IN) != 0;
    finish(client, urb, status, in ? outcome.moved.data() : nullptr, static_cast<std::size_t>(std::max(outcome.actual, 0)));
}

// Every URB that is to be reaped ends here: the result is written into the client's URB, read data
// into its buffer, and the URB joins `completed`. If a reap is waiting it is answered at once,
// which destroys the URB, so a caller must not touch `urb` afterwards.
void UsbfsDevice::finish(Client& client, Urb& urb, int status, const std::uint8_t* in, std::size_t actual)
{
    // A URB can be ended from several sides (its transfer, a discard, the device leaving); the
    // first one decides its status.
    if (urb.done)
        return;
    urb.done = true;
    if (urb.transfer)
        urb.transfer->setCompletionHandler(nullptr);
    const int actualLength = static_cast<int>(actual);
    std::memcpy(urb.urb->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
    std::memcpy(urb.urb->data + offsetof(usbdevfs_urb, actual_length), &actualLength, sizeof actualLength);
    // A control URB's data follows its setup packet: 18 bytes read into a 26-byte buffer go to
    // bytes 8 to 25, while actual_length says 18.
    const std::size_t at = urb.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
    if (in && actual > 0 && urb.buffer)
        std::memcpy(urb.buffer->data + at, in, std::min(actual, urb.length - at));
    client.completed.push_back(&urb);
    // Traffic is moving again, so the next empty reap starts over with the shortest wait.
    client.emptyReaps = 0;
    if (holding(client))
        deliver(client);
}

// The probe drops a read that finished while it waited (it looks before serving one).
void UsbfsDevice::cancel(Urb& urb)
{
    if (!urb.transfer || !urb.transfer->active())
        return;
    // The handler goes first so that the abort is not reported as a completion. The caller settles
    // the URB itself: -ENOENT for a discard, -ENODEV when the device leaves, nothing for a client
    // that vanished.
    urb.transfer->setCompletionHandler(nullptr);
    urb.transfer->fail(ERROR_OPERATION_ABORTED);
}

// Hands the oldest finished URB to the reap that is waiting. Needs both: a URB in `completed` and
// a heldTarget. The pointer is stored before the answer, since answerHeld() lets go of the target.
// The URB is destroyed last, once nothing refers to it.
void UsbfsDevice::deliver(Client& client)
{
    Urb* urb = client.completed.front();
    client.completed.pop_front();
    umockdev_ioctl_data_set_ptr(client.heldTarget.get(), 0, urb->urb.get());
    answerHeld(client, 0, 0);
    client.answerNextReap = true;
    std::erase_if(client.urbs, [urb](const auto& known) { return known.get() == urb; });
}

// Answers the waiting reap and clears heldTarget, which marks the client as no longer waiting.
// Only EAGAIN counts as an empty reap; ENODEV says that the device left.
void UsbfsDevice::answerHeld(Client& client, long result, int error)
{
    if (error == EAGAIN)
        ++context_.counters.reapEmpty;
    reply(client.client.get(), result, error);
    client.heldTarget.reset();
}

// Three outcomes: a finished URB is handed over at once; with none, the reap is refused at once
// where waiting is pointless; otherwise it is held, and finish(), expireReaps() or leave() answers
// it later.
void UsbfsDevice::reapUrb(Client& client, UMockdevIoctlData* arg, bool wait)
{
    const int none = gone_ ? ENODEV : EAGAIN;
    if (client.completed.empty() && (client.answerNextReap || (wait && gone_))) {
        client.answerNextReap = false;
        if (none == EAGAIN)
            ++context_.counters.reapEmpty;
        reply(client.client.get(), -1, none);
        return;
    }
    client.heldTarget = reach(client.client.get(), arg, 0, sizeof(void*));
    if (!client.heldTarget)
        return;
    if (!client.completed.empty()) {
        deliver(client);
        return;
    }
    // With no empty reaps so far the wait is 1 ms, after three it is 8 ms, and from five on it
    // stays at 32 ms.
    const int doublings = std::min(client.emptyReaps, holdDoublings);
    client.heldUntil = wait ? forever : context_.clock.now() + (firstHoldNanos << doublings);
}

// Answers the held reaps whose time is up and returns the earliest deadline still to come, or -1
// when no held reap has one, so the caller knows when to call again. Each reap that expires makes
// its client's next wait longer.
emu::Clock::Nanos UsbfsDevice::expireReaps(emu::Clock::Nanos now)
{
    emu::Clock::Nanos next = -1;
    for (auto& [key, client] : clients_) {
        if (!holding(*client) || client->heldUntil == forever)
            continue;
        if (client->heldUntil <= now) {
            ++client->emptyReaps;
            answerHeld(*client, -1, gone_ ? ENODEV : EAGAIN);
        } else if (next < 0 || client->heldUntil < next) {
            next = client->heldUntil;
        }
    }
    return next;
}

// Cancels the URB submitted from the given address; the address is compared and not followed. The
// URB still has to be reaped afterwards. A simulated transfer ends at once with -ENOENT and no
// data, a replayed one when the replay gives it back.
void UsbfsDevice::discardUrb(Client& client, UMockdevIoctlData* arg)
{
    std::uint64_t address = 0;
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
    for (auto& urb : client.urbs) {
        if (urb->address == address && !urb->done) {
            // The trace had this transfer cancelled or timed out and its outcome is already here,
            // so it finishes now with the data recorded. The outcome is copied first, as finishing
            // may destroy the URB that holds it.
            if (urb->parked) {
                const usbhost::UsbOutcome parked = *urb->parked;
                finishReplayed(client, *urb, -ENOENT, parked);
            } else if (urb->replayTag) {
                // The replay gives it back later, with what had arrived by then.
                urb->discarding = true;
                replay_->cancel(replayTagPointer(urb->replayTag));
            } else {
                cancel(*urb);
                finish(client, *urb, -ENOENT, nullptr, 0);
            }
            // Returning right away matters: finishing may have removed the URB from the very list
            // this loop walks.
            reply(client.client.get(), 0);
            return;
        }
    }
    // Finished already (or never submitted): the kernel has nothing to unlink.
    reply(client.client.get(), -1, EINVAL);
}

// --- presence -----------------------------------------------------------------------

void UsbfsDevice::leave()
{
    if (gone_)
        return;
    gone_ = true;
    leftAt_ = context_.clock.now();
    for (auto& [key, client] : clients_) {
        // Finishing one may hand an earlier one to a waiting reap, which drops that one.
        std::vector<Urb*> pending;
        for (auto& urb : client->urbs)
            if (!urb->done)
                pending.push_back(urb.get());
        for (Urb* urb : pending) {
            cancel(*urb);
            finish(*client, *urb, -ENODEV, nullptr, 0);
        }
        // Still waiting only if this client had nothing in flight; otherwise the first failed URB
        // has answered the reap.
        if (holding(*client))
            answerHeld(*client, -1, ENODEV);
    }
    claimedBy_ = nullptr;
}

// Ends the node for good: after leaving as above it drops the clients with whatever they had not
// reaped. Later ioctls are answered with ENODEV by onIoctl() and do not reach handle().
void UsbfsDevice::shutdown()
{
    leave();
    shutDown_ = true;
    for (auto& [key, client] : clients_)
        for (auto& urb : client->urbs)
            cancel(*urb);
    clients_.clear();
}

// --- control requests -----------------------------------------------------------

void UsbfsDevice::syncControl(Client& client, UMockdevIoctlData* arg)
{
    UMockdevIoctlClient* ioctlClient = client.client.get();
    auto transfer = reach(ioctlClient, arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!transfer)
        return;
    std::uint8_t setup[8];
    // The struct begins with the setup packet's fields in wire order, so its first eight bytes can
    // be used as the packet.
    std::memcpy(setup, transfer->data, 8);
    const std::uint16_t length = le::get16(setup + 6);
    GObjectRef<UMockdevIoctlData> data;
    if (length > 0) {
        data = reach(ioctlClient, transfer.get(), offsetof(usbdevfs_ctrltransfer, data), length);
        if (!data)
            return;
    }
    // The time-out is reported at once, whatever time the client allowed, because waiting here
    // would block under the context's lock.
    if (faults_.neverAnswerControl) {
        reply(ioctlClient, -1, ETIMEDOUT);
        return;
    }
    const auto in = control(setup);
    if (!in) {
        reply(ioctlClient, -1, EPIPE);
    } else if (setup[0] & USB_DIR_IN) {
        // `data` is null when wLength is 0, but then the answer is empty too. In the other cases
        // the answer was cut to wLength, so it fits the mapped memory.
        if (!in->empty())
            std::memcpy(data->data, in->data(), in->size());
        reply(ioctlClient, static_cast<long>(in->size()));
    } else {
        reply(ioctlClient, length);
    }
}

// Answers a control request for both the synchronous ioctl and control URBs. No value means a
// stall; an empty one is success without data, as for OUT requests. `setup` must point at eight
// bytes.
std::optional<std::vector<std::uint8_t>> UsbfsDevice::control(const std::uint8_t* setup)
{
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = le::get16(setup + 2);
    const std::uint16_t index = le::get16(setup + 4);
    const std::uint16_t length = le::get16(setup + 6);
    // A device sends no more than wLength asks for: a request for 8 bytes of the 18-byte device
    // descriptor gets its first 8.
    const auto upTo = [length](std::vector<std::uint8_t> bytes) {
        if (bytes.size() > length)
            bytes.resize(length);
        return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
    };
    const std::optional<std::vector<std::uint8_t>> stall;
    const std::optional<std::vector<std::uint8_t>> done(std::in_place);

    if ((requestType & USB_TYPE_MASK) == USB_TYPE_VENDOR)
        return vendorRequest(setup);
    // Class requests, and the reserved type, have nobody to answer them here.
    if ((requestType & USB_TYPE_MASK) != USB_TYPE_STANDARD)
        return stall;
    const std::uint8_t recipient = requestType & USB_RECIP_MASK;
    if (requestType & USB_DIR_IN) {
        switch (request) {
        case USB_REQ_GET_DESCRIPTOR: {
            // wValue carries the descriptor type in its high byte and the index in its low one:
            // 0x0303 asks for string 3.
            const std::uint8_t which = static_cast<std::uint8_t>(value & 0xFF);
            switch (value >> 8) {
            case USB_DT_DEVICE: return which == 0 ? upTo(descriptors_.device) : stall;
            case USB_DT_CONFIG: {
                auto configuration = configurationDescriptor(descriptors_, which);
                return configuration ? upTo(std::move(*configuration)) : stall;
            }
            case USB_DT_STRING: {
                // The fault is taken only for the serial's index, so reading other strings does
                // not use it up.
                if (which == descriptors_.serialIndex && takeFault(faults_.serialStringFailures))
                    return stall;
                const auto it = descriptors_.strings.find(which);
                return it == descriptors_.strings.end() ? stall : upTo(it->second);
            }
            default: return stall; // a full-speed device has no qualifier, no BOS
            }
        }
        case USB_REQ_GET_STATUS:
            if (recipient == USB_RECIP_ENDPOINT) {
                if (!knownEndpoint(index))
                    return stall;
                // An endpoint reads as halted while its stall fault has a count left, -1 included.
                // CLEAR_FEATURE does not touch these counts, so the halt lasts until the stalled
                // transfers have used them up.
                const int halt = index == bulkInEndpoint ? faults_.stallIn : index == bulkOutEndpoint ? faults_.stallOut : 0;
                return upTo({static_cast<std::uint8_t>(halt != 0 ? 1 : 0), 0});
            }
            return upTo({0, 0});
        case USB_REQ_GET_CONFIGURATION: return upTo({descriptors_.activeConfiguration});
        case USB_REQ_GET_INTERFACE: return index == 0 ? upTo({0}) : stall;
        default: return stall;
        }
    }
    switch (request) {
    // Accepted without being stored: GET_CONFIGURATION goes on naming the active configuration
    // even after 0 was set.
    case USB_REQ_SET_CONFIGURATION: return value == 0 || value == descriptors_.activeConfiguration ? done : stall;
    case USB_REQ_SET_INTERFACE: return value == 0 && index == 0 ? done : stall;
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE: return recipient != USB_RECIP_ENDPOINT || knownEndpoint(index) ? done : stall;
    default: return stall;
    }
}

// The FTDI chip's requests act on the simulated chip (through the probe, so its
// control faults and log apply); a probe without the chip stalls them.
std::optional<std::vector<std::uint8_t>> UsbfsDevice::vendorRequest(const std::uint8_t* setup)
{
    const std::uint8_t request = setup[1];
    const std::uint16_t value = le::get16(setup + 2);
    const std::uint16_t index = le::get16(setup + 4);
    const std::uint16_t length = le::get16(setup + 6);
    // Vendor requests of a replayed probe get here only through the synchronous ioctl, since
    // submitUrb() sends those in URBs to the replay. Without a simulated probe they stall.
    if (!probe_)
        return std::nullopt;
    if (setup[0] & USB_DIR_IN) {
        FtdiChip* chip = probe_->ftdi();
        if (!chip || index != FtdiChip::portIndex)
            return std::nullopt;
        std::vector<std::uint8_t> in;
        if (request == ftdiGetLatencyTimer)
            in = {static_cast<std::uint8_t>(chip->latencyMs())};
        else if (request == ftdiPollModemStatus)
            in = {FtdiChip::modemStatus, FtdiChip::lineStatus};
        else
            return std::nullopt;
        // A request may ask for less than the chip has: the two status bytes with wLength 1 give
        // just the first.
        in.resize(std::min<std::size_t>(in.size(), length));
        return in;
    }
    // The driver's vendor request as four little-endian 32-bit words: zero, then request, value
    // and index.
    std::uint8_t input[16] = {};
    le::put32(input + 4, request);
    le::put32(input + 8, value);
    le::put32(input + 12, index);
    if (probe_->pipeControl(Probe::inPipe, driverControlVendorRequest, input, sizeof input, generation_) != ERROR_SUCCESS)
        return std::nullopt;
    return std::vector<std::uint8_t>{};
}

// --- interfaces and the rest -----------------------------------------------------

bool UsbfsDevice::bulkEndpoint(std::uint8_t endpoint) const
{
    return std::find(bulkEndpoints_.begin(), bulkEndpoints_.end(), endpoint) != bulkEndpoints_.end();
}

// Accepts endpoint 0 in either direction and the bulk endpoints. The range check comes before the
// cast, which would otherwise turn 0x181 into 0x81 and let it pass.
bool UsbfsDevice::knownEndpoint(std::uint32_t endpoint) const
{
    return (endpoint & 0x7F) == 0 || (endpoint <= 0xFF && bulkEndpoint(static_cast<std::uint8_t>(endpoint)));
}

void UsbfsDevice::releaseClaim(Client& client)
{
    // Another client's claim is left alone, so this can be called for any client that goes.
    if (claimedBy_ == &client)
        claimedBy_ = nullptr;
}

// Interface ownership has two sides: claimedBy_, the client holding interface 0, and
// kernelDriver_, the kernel driver bound to it. A plain claim needs both out of the way,
// DISCONNECT_CLAIM pushes the kernel driver aside, and USBDEVFS_IOCTL detaches or attaches it.
void UsbfsDevice::claimInterface(Client& client, UMockdevIoctlData* arg, unsigned long request)
{
    UMockdevIoctlClient* ioctlClient = client.client.get();
    if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        auto number = reach(ioctlClient, arg, 0, sizeof(unsigned int));
        if (!number)
            return;
        if (request == USBDEVFS_RELEASEINTERFACE) {
            const bool mine = get32(number.get()) == 0 && claimedBy_ == &client;
            releaseClaim(client);
            reply(ioctlClient, mine ? 0 : -1, mine ? 0 : EINVAL);
        } else if (get32(number.get()) != 0) {
            reply(ioctlClient, -1, ENOENT);
        } else if (claimedBy_ != &client && (claimedBy_ || kernelDriver_)) {
            reply(ioctlClient, -1, EBUSY);
        } else {
            claimedBy_ = &client;
            reply(ioctlClient, 0);
        }
        return;
    }
    if (request == USBDEVFS_DISCONNECT_CLAIM) {
        auto claim = reach(ioctlClient, arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!claim)
            return;
        auto fields = fieldsOf<usbdevfs_disconnect_claim>(claim.get());
        // The name comes from the client and may fill the array without a terminating zero, which
        // the comparison below needs.
        fields.driver[sizeof fields.driver - 1] = '\0';
        if (fields.interface != 0) {
            reply(ioctlClient, -1, EINVAL);
            return;
        }
        // A claim by any client shows as the driver "usbfs", as in the kernel.
        const std::string bound = claimedBy_ ? "usbfs" : kernelDriver_.value_or("");
        if (!bound.empty()) {
            const bool named = bound == fields.driver;
            // One flag allows the takeover only from the named driver, the other from any but the
            // named one. With EXCEPT_DRIVER and "usbfs", a kernel driver is pushed out, while an
            // interface some client has claimed gives EBUSY.
            if (((fields.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
                ((fields.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named)) {
                reply(ioctlClient, -1, EBUSY);
                return;
            }
            kernelDriver_.reset();
        }
        claimedBy_ = &client;
        reply(ioctlClient, 0);
        return;
    }
    // USBDEVFS_IOCTL: a driver request for the interface (detach, attach).
    auto call = reach(ioctlClient, arg, 0, sizeof(usbdevfs_ioctl));
    if (!call)
        return;
    const auto fields = fieldsOf<usbdevfs_ioctl>(call.get());
    const auto code = static_cast<unsigned int>(fields.ioctl_code);
    if (fields.ifno != 0) {
        reply(ioctlClient, -1, EINVAL);
    } else if (code == USBDEVFS_DISCONNECT) {
        // Noted before the reset, because detaching when no kernel driver is bound answers
        // ENODATA.
        const bool bound = kernelDriver_.has_value();
        kernelDriver_.reset();
        reply(ioctlClient, bound ? 0 : -1, bound ? 0 : ENODATA);
    } else if (code == USBDEVFS_CONNECT) {
        // Brings back the driver the faults name, and only while no client holds the interface.
        // The answer is 0 either way.
        if (!claimedBy_ && faults_.kernelDriver)
            kernelDriver_ = faults_.kernelDriver;
        reply(ioctlClient, 0);
    } else {
        reply(ioctlClient, -1, ENOTTY);
    }
}

// The requests that carry no transfer and do not change who owns the interface. They report fixed
// facts or check their argument; none of them alters the device's state.
void UsbfsDevice::otherIoctl(Client& client, UMockdevIoctlData* arg, unsigned long request)
{
    UMockdevIoctlClient* ioctlClient = client.client.get();
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto out = reach(ioctlClient, arg, 0, sizeof(std::uint32_t));
        if (!out)
            return;
        std::memcpy(out->data, &capabilities, sizeof capabilities);
        return reply(ioctlClient, 0);
    }
    case USBDEVFS_GETDRIVER: {
        auto out = reach(ioctlClient, arg, 0, sizeof(usbdevfs_getdriver));
        if (!out)
            return;
        const std::string bound = claimedBy_ ? "usbfs" : kernelDriver_.value_or("");
        // ENODATA covers both an interface other than 0 and one without a driver.
        if (get32(out.get()) != 0 || bound.empty())
            return reply(ioctlClient, -1, ENODATA);
        usbdevfs_getdriver fields{};
        fields.interface = 0;
        std::snprintf(fields.driver, sizeof fields.driver, "%s", bound.c_str());
        std::memcpy(out->data, &fields, sizeof fields);
        return reply(ioctlClient, 0);
    }
    case USBDEVFS_CONNECTINFO: {
        auto out = reach(ioctlClient, arg, 0, sizeof(usbdevfs_connectinfo));
        if (!out)
            return;
        // Zeroed so that `slow` stays 0: the device is full speed.
        usbdevfs_connectinfo fields{};
        fields.devnum = static_cast<unsigned int>(device_);
        std::memcpy(out->data, &fields, sizeof fields);
        return reply(ioctlClient, 0);
    }
    // The speed is the ioctl's result itself; nothing is written to client memory.
    case USBDEVFS_GET_SPEED: return reply(ioctlClient, USB_SPEED_FULL);
    case USBDEVFS_SETINTERFACE: {
        auto in = reach(ioctlClient, arg, 0, sizeof(usbdevfs_setinterface));
        if (!in)
            return;
        const auto fields = fieldsOf<usbdevfs_setinterface>(in.get());
        const bool ok = fields.interface == 0 && fields.altsetting == 0;
        return reply(ioctlClient, ok ? 0 : -1, ok ? 0 : EINVAL);
    }
    case USBDEVFS_SETCONFIGURATION: {
        auto in = reach(ioctlClient, arg, 0, sizeof(int));
        if (!in)
            return;
        const auto value = static_cast<int>(get32(in.get()));
        // Another client's claim blocks the change even when the value is the one already active.
        if (claimedBy_ && claimedBy_ != &client)
            return reply(ioctlClient, -1, EBUSY);
        // -1 is the kernel's way of asking for no configuration and arrives as 0xFFFFFFFF, hence
        // the cast to int above.
        const bool ok = value == descriptors_.activeConfiguration || value == -1 || value == 0;
        return reply(ioctlClient, ok ? 0 : -1, ok ? 0 : EINVAL);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        auto in = reach(ioctlClient, arg, 0, sizeof(unsigned int));
        if (!in)
            return;
        // Only the endpoint is checked. As with CLEAR_FEATURE, the stall faults keep their counts.
        const bool ok = knownEndpoint(get32(in.get()));
        return reply(ioctlClient, ok ? 0 : -1, ok ? 0 : ENOENT);
    }
    // Claims, URBs in flight and faults all stay as they were.
    case USBDEVFS_RESET: return reply(ioctlClient, 0);
    default: return reply(ioctlClient, -1, ENOTTY);
    }
}

} // namespace sim::usbfs
