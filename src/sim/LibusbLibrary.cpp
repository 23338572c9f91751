// libusb 0.1 calls served by the simulated probes: bus and device lists rebuilt by
// usb_find_devices, device handles as table entries, blocking bulk transfers.
#include "sim/LibusbLibrary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/emulated/Modules.h"
#include "platform/libusb0.h"
#include "sim/BlockingPipeTransfer.h"
#include "sim/LibusbDevice.h"

namespace sim {

namespace {

// errno values as the library reports them, negated.
constexpr int errIo = -5;
constexpr int errNoDevice = -19;
constexpr int errBusy = -16;
constexpr int errInvalid = -22;
constexpr int errTimedOut = -116;
constexpr int errNotImplemented = -40;

// Buildings the device descriptor and answering usbGetStringSimple both use this index; 1 and 2
// are the manufacturer and product strings.
constexpr std::uint8_t serialIndex = 3;

// One listed device and the descriptor storage its pointers lead into.
struct DeviceNode {
    // Weak, because an open handle can keep the node after the bus has dropped the probe.
    std::weak_ptr<Probe> probe;
    // The probe's generation when it was listed. liveProbe compares it, so a node from an earlier
    // listing does not pass for the probe's present state.
    unsigned generation = 0;
    LibusbLayout layout;
    // Callers hold pointers to this member and to the vectors below, so a node must stay where it
    // was built. That is why State keeps nodes by unique_ptr.
    usb_device device{};
    std::vector<usb_config_descriptor> configs;
    std::vector<std::vector<usb_interface>> interfaces;
    std::vector<std::vector<std::vector<usb_interface_descriptor>>> altSettings;
    // Indexed by configuration, interface, alternate setting and endpoint; the vectors above use
    // the same order, each one level shorter.
    std::vector<std::vector<std::vector<std::vector<usb_endpoint_descriptor>>>> endpoints;
};

// What one open handle stands for. The node pointer does not own: usbFindDevices keeps a node for
// as long as an entry refers to it.
struct HandleEntry {
    DeviceNode* node = nullptr;
    std::set<int> claimed;
    // Whether this handle has both of the probe's pipes open. They are taken with the first claim
    // and given back with the last release, not once per interface.
    bool pipesHeld = false;
};

struct State {
    bool initialised = false;
    // In number order and linked through next and prev. Busses are only added until the library is
    // reset, so the pointers given out by usbGetBusses hold until then.
    std::vector<std::unique_ptr<usb_bus>> busses;
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    std::map<std::uintptr_t, HandleEntry> handles;
    // Goes up with each open and is not set back even by resetLibusbLibrary, so an old handle is
    // not mistaken for a newer one.
    std::uintptr_t nextHandle = 0x7000;
    std::vector<std::string> calls;
};

State& state()
{
    static State s;
    return s;
}

void log(const std::string& text)
{
    state().calls.push_back(text);
}

// Keeps the low byte only, which is what an endpoint address needs: 0x81 is logged as "0x81".
std::string hex(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value) & 0xFFu);
    return text;
}

// Turns the layout into the linked descriptors that libusb callers walk. The first pass stores the
// endpoints, the second builds settings, interfaces and configurations upwards from them, each
// level pointing into the one below. The node must be new, since the descriptors are appended.
void buildDescriptors(DeviceNode& node, const Probe& probe)
{
    const LibusbLayout& layout = node.layout;
    const std::size_t configCount = layout.configurations.size();
    node.endpoints.resize(configCount);
    node.altSettings.resize(configCount);
    node.interfaces.resize(configCount);
    for (std::size_t c = 0; c < configCount; ++c) {
        const LibusbConfiguration& config = layout.configurations[c];
        node.endpoints[c].resize(config.interfaces.size());
        node.altSettings[c].resize(config.interfaces.size());
        for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
            for (const LibusbAltSetting& alt : config.interfaces[i].altSettings) {
                std::vector<usb_endpoint_descriptor> eps;
                for (const LibusbEndpoint& ep : alt.endpoints)
                    eps.push_back(usb_endpoint_descriptor{7, 5, ep.address, ep.attributes, ep.maximumPacketSize,
                                                          0, 0, 0, nullptr, 0});
                node.endpoints[c][i].push_back(std::move(eps));
            }
        }
    }
    // Pointers are taken only once every vector has its final size.
    for (std::size_t c = 0; c < configCount; ++c) {
        const LibusbConfiguration& config = layout.configurations[c];
        for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
            const auto& alts = config.interfaces[i].altSettings;
            for (std::size_t a = 0; a < alts.size(); ++a) {
                auto& eps = node.endpoints[c][i][a];
                // The alternate setting's number is its position in the layout's list, while the
                // interface number is taken from the layout as given. An empty endpoint list gives
                // a null pointer and a count of zero.
                node.altSettings[c][i].push_back(usb_interface_descriptor{
                    9, 4, alts[a].interfaceNumber, static_cast<unsigned char>(a),
                    static_cast<unsigned char>(eps.size()), 0xFF, 0, 0, 0, eps.empty() ? nullptr : eps.data(),
                    nullptr, 0});
            }
            // This interface's settings are complete now, so their address can be taken; the same
            // holds for ifaces below, once the inner loop is done.
            auto& settings = node.altSettings[c][i];
            node.interfaces[c].push_back(
                usb_interface{settings.empty() ? nullptr : settings.data(), static_cast<int>(settings.size())});
        }
        auto& ifaces = node.interfaces[c];
        node.configs.push_back(usb_config_descriptor{9, 2, 0, static_cast<unsigned char>(ifaces.size()),
                                                     config.value, 0, 0x80, 50,
                                                     ifaces.empty() ? nullptr : ifaces.data(), nullptr, 0});
    }
    usb_device& device = node.device;
    // The remainder keeps the number at four digits: generation 12 gives 0012, and 10003 gives
    // 0003.
    std::snprintf(device.filename, sizeof device.filename, "\\\\.\\libusb0-%04u--0x%04x-0x%04x",
                  static_cast<unsigned>(node.generation % 10000), probe.vendorId(), probe.productId());
    // A string index of zero is USB's way of saying that the device has no such string.
    device.descriptor = usb_device_descriptor{18, 1, 0x0200, 0, 0, 0, 64, probe.vendorId(), probe.productId(),
                                              0x0100, 1, 2, layout.serialString ? serialIndex : std::uint8_t{0},
                                              static_cast<unsigned char>(configCount)};
    // Only after the loop, since each push_back could have moved the configurations.
    device.config = node.configs.empty() ? nullptr : node.configs.data();
}

// Creates the busses up to this number if they are missing: asked for 2 when there are none, it
// makes bus-0, bus-1 and bus-2. The objects stay in place when the vector grows, so the links
// between them remain good.
usb_bus& busNumber(std::size_t number)
{
    State& s = state();
    while (s.busses.size() <= number) {
        auto bus = std::make_unique<usb_bus>();
        std::snprintf(bus->dirname, sizeof bus->dirname, "bus-%zu", s.busses.size());
        bus->location = static_cast<std::uint32_t>(s.busses.size());
        if (!s.busses.empty()) {
            s.busses.back()->next = bus.get();
            bus->prev = s.busses.back().get();
        }
        s.busses.push_back(std::move(bus));
    }
    return *s.busses[number];
}

bool referenced(const DeviceNode* node)
{
    for (const auto& [value, entry] : state().handles)
        if (entry.node == node)
            return true;
    return false;
}

// The handle is a table key in the shape of a pointer and must not be dereferenced. An unknown or
// closed one gives null.
HandleEntry* entryOf(usb_dev_handle* handle)
{
    auto found = state().handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == state().handles.end() ? nullptr : &found->second;
}

// The probe behind a handle while it is still on the bus as it was when listed.
Probe* liveProbe(const HandleEntry& entry)
{
    // The lock ends with this function, so the returned pointer owns nothing and is good only
    // while something else holds the probe.
    auto probe = entry.node->probe.lock();
    return probe && probe->live(entry.node->generation) ? probe.get() : nullptr;
}

// An open handle whose probe is still there, or the error code the call answers.
struct LiveHandle {
    HandleEntry* entry = nullptr;
    Probe* probe = nullptr;
    int error = 0;
};

// An unknown handle is reported before a missing probe. In the second case entry is set but probe
// is null, so callers have to check error first.
LiveHandle liveHandle(usb_dev_handle* handle)
{
    LiveHandle live;
    live.entry = entryOf(handle);
    if (!live.entry)
        live.error = errInvalid;
    else if (!(live.probe = liveProbe(*live.entry)))
        live.error = errNoDevice;
    return live;
}

void releasePipes(HandleEntry& entry)
{
    if (!entry.pipesHeld)
        return;
    // Cleared first, so a second call does nothing, even when the probe has expired and there is
    // no pipe left to close.
    entry.pipesHeld = false;
    // Takes the probe even if it is no longer live, and passes the generation under which the
    // pipes were opened.
    if (auto probe = entry.node->probe.lock()) {
        probe->closePipe(Probe::inPipe, entry.node->generation);
        probe->closePipe(Probe::outPipe, entry.node->generation);
    }
}

// --- entry points -----------------------------------------------------------------

void usbInit()
{
    log("init");
    state().initialised = true;
}

int usbFindBusses()
{
    log("find_busses");
    // Without usb_init both searches find nothing and report zero.
    if (!state().initialised)
        return 0;
    const std::size_t before = state().busses.size();
    // Attachments count here even while their probe is off the bus. A negative bus number is taken
    // as 0.
    for (const LibusbAttachment& attachment : libusbAttachments())
        busNumber(static_cast<std::size_t>(std::max(attachment.layout.bus, 0)));
    // The number of new busses only: a second call with the same attachments returns 0.
    return static_cast<int>(state().busses.size() - before);
}

// Rebuilds the device lists from the attachments. Device pointers from an earlier call become
// invalid, except those of nodes that an open handle still refers to.
int usbFindDevices()
{
    log("find_devices");
    State& s = state();
    if (!s.initialised)
        return 0;
    std::vector<std::unique_ptr<DeviceNode>> kept;
    for (auto& node : s.nodes) {
        if (!referenced(node.get()))
            continue;
        // Still open, but no longer on the lists: its neighbours are about to go.
        node->device.next = node->device.prev = nullptr;
        // Moving the unique_ptr leaves the node at its address, so the pointers in the handle
        // table stay valid.
        kept.push_back(std::move(node));
    }
    // Must be cleared before the old nodes go, because the busses outlive them and would point at
    // freed devices.
    for (auto& bus : s.busses)
        bus->devices = nullptr;
    int changes = 0;
    // The last device linked on each bus, so that each new one is appended and attachment order is
    // kept.
    std::vector<usb_device*> tails(s.busses.size(), nullptr);
    for (const LibusbAttachment& attachment : libusbAttachments()) {
        auto probe = attachment.probe.lock();
        const auto number = static_cast<std::size_t>(std::max(attachment.layout.bus, 0));
        // A probe on a bus that usb_find_busses has not created yet is passed over until that call
        // is made.
        if (!probe || !probe->attached() || number >= s.busses.size())
            continue;
        // A probe that is open gets a new node as well. Its handle goes on using the old one,
        // which is on no list.
        auto node = std::make_unique<DeviceNode>();
        node->probe = probe;
        node->generation = probe->generation();
        node->layout = attachment.layout;
        buildDescriptors(*node, *probe);
        usb_bus& bus = *s.busses[number];
        node->device.bus = &bus;
        if (tails[number]) {
            tails[number]->next = &node->device;
            node->device.prev = tails[number];
        } else {
            bus.devices = &node->device;
        }
        tails[number] = &node->device;
        kept.push_back(std::move(node));
        // Counts each device listed, not the difference from last time: two probes that stay
        // attached give 2 at each call.
        ++changes;
    }
    // The old nodes without a handle are destroyed here.
    s.nodes = std::move(kept);
    return changes;
}

usb_bus* usbGetBusses()
{
    log("get_busses");
    // The head of the chain; callers reach the other busses through next.
    return state().busses.empty() ? nullptr : state().busses.front().get();
}

usb_dev_handle* usbOpen(usb_device* device)
{
    State& s = state();
    for (auto& node : s.nodes) {
        // Compared by address and not read through, so a pointer from an older listing can be
        // looked up even if its node is gone.
        if (&node->device != device)
            continue;
        auto probe = node->probe.lock();
        log("open " + (probe ? probe->serial() : std::string("?")));
        if (!probe || !probe->live(node->generation) || node->layout.openFails)
            return nullptr;
        // Handles run 0x7000, 0x7010, 0x7020 and so on. Zero would look like a failed open.
        const std::uintptr_t value = s.nextHandle;
        s.nextHandle += 0x10;
        s.handles.emplace(value, HandleEntry{node.get(), {}, false});
        return reinterpret_cast<usb_dev_handle*>(value);
    }
    log("open ?");
    return nullptr;
}

// Works for a probe that has gone too, so its handle can still be cleaned up. Interfaces still
// claimed are given up with the handle.
int usbClose(usb_dev_handle* handle)
{
    HandleEntry* entry = entryOf(handle);
    if (!entry) {
        log("close ?");
        return errInvalid;
    }
    auto probe = entry->node->probe.lock();
    log("close " + (probe ? probe->serial() : std::string("?")));
    // Before the erase, which destroys the entry this refers to.
    releasePipes(*entry);
    state().handles.erase(reinterpret_cast<std::uintptr_t>(handle));
    return 0;
}

int usbGetStringSimple(usb_dev_handle* handle, int index, char* buffer, std::size_t length)
{
    log("get_string_simple " + std::to_string(index));
    HandleEntry* entry = entryOf(handle);
    if (!entry || !buffer || length == 0)
        return errInvalid;
    Probe* probe = liveProbe(*entry);
    if (!probe)
        return errNoDevice;
    std::string text;
    if (index == 1)
        text = probe->spec().manufacturer.value_or("Quorvane");
    else if (index == 2)
        text = probe->spec().description.value_or("Quorvane Probe");
    else if (index == serialIndex && entry->node->layout.serialString)
        text = probe->serial();
    else
        return errIo;
    // Checked after the index, so the fault strikes only where the layout names a serial string.
    // The text is cut to the buffer: a length of 4 leaves "gar".
    if (index == serialIndex && entry->node->layout.serialReadFails) {
        // A transfer that broke off leaves part of the text behind.
        std::strncpy(buffer, "garbage", length - 1);
        buffer[length - 1] = '\0';
        return errIo;
    }
    // One byte is kept for the terminator, which the result does not count: seven characters into
    // a buffer of 5 store four and return 4.
    const std::size_t count = std::min(text.size(), length - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<int>(count);
}

// Only checks that the layout has a configuration with this value. The choice is not stored, and
// claims go by the first configuration whatever was set.
int usbSetConfiguration(usb_dev_handle* handle, int configuration)
{
    log("set_configuration " + std::to_string(configuration));
    const LiveHandle live = liveHandle(handle);
    if (live.error)
        return live.error;
    HandleEntry* entry = live.entry;
    if (entry->node->layout.setConfigurationFails)
        return errIo;
    for (const LibusbConfiguration& config : entry->node->layout.configurations)
        if (config.value == configuration)
            return 0;
    return errInvalid;
}

bool hasInterface(const LibusbLayout& layout, int number)
{
    if (layout.configurations.empty())
        return false;
    // The number in an interface's first alternate setting speaks for the whole interface; one
    // without settings cannot be claimed.
    for (const LibusbInterface& iface : layout.configurations.front().interfaces)
        if (!iface.altSettings.empty() && iface.altSettings.front().interfaceNumber == number)
            return true;
    return false;
}

// The tests run from handle to probe, then the claimFails fault, then the number, so with that
// fault set even an unknown interface answers busy.
int usbClaimInterface(usb_dev_handle* handle, int number)
{
    log("claim_interface " + std::to_string(number));
    const LiveHandle live = liveHandle(handle);
    if (live.error)
        return live.error;
    HandleEntry* entry = live.entry;
    Probe* probe = live.probe;
    if (entry->node->layout.claimFails)
        return errBusy;
    if (!hasInterface(entry->node->layout, number))
        return errInvalid;
    // The first claim takes the probe for this handle alone.
    if (!entry->pipesHeld) {
        if (probe->openPipe(Probe::inPipe) != ERROR_SUCCESS)
            return errBusy;
        if (probe->openPipe(Probe::outPipe) != ERROR_SUCCESS) {
            // Undoes the first open, so that a failed claim does not leave the probe half taken.
            probe->closePipe(Probe::inPipe, entry->node->generation);
            return errBusy;
        }
        entry->pipesHeld = true;
    }
    // A set, so claiming the same interface again succeeds but still needs only one release.
    entry->claimed.insert(number);
    return 0;
}

int usbReleaseInterface(usb_dev_handle* handle, int number)
{
    log("release_interface " + std::to_string(number));
    // Looks up the entry alone, without asking for a live probe, so an interface can be released
    // after the probe was unplugged.
    HandleEntry* entry = entryOf(handle);
    if (!entry)
        return errInvalid;
    if (entry->claimed.erase(number) == 0)
        return errInvalid;
    // With interfaces 0 and 1 claimed, releasing 0 keeps the pipes and releasing 1 closes them.
    if (entry->claimed.empty())
        releasePipes(*entry);
    return 0;
}

// Serves both directions. A negative result is an error code, any other the number of bytes moved.
int bulk(bool in, usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs)
{
    log(std::string(in ? "bulk_read " : "bulk_write ") + hex(endpoint) + " " + std::to_string(size));
    HandleEntry* entry = entryOf(handle);
    // Bit 7 of the address must agree with the call: reading from 0x81 is accepted, reading from
    // 0x02 answers errInvalid. A null buffer is allowed for a size of zero.
    if (!entry || size < 0 || (bytes == nullptr && size > 0) || ((endpoint & 0x80) != 0) != in)
        return errInvalid;
    Probe* probe = liveProbe(*entry);
    if (!probe)
        return errNoDevice;
    const LibusbLayout& layout = entry->node->layout;
    const auto length = static_cast<std::size_t>(size);
    PipeTransferResult result;
    // Only the loader's two endpoints reach the probe. Another IN endpoint behaves as one with
    // nothing to send, and another OUT endpoint reports the full length at once, so 64 bytes
    // written there return 64.
    if (endpoint == (in ? layout.loaderInEndpoint : layout.loaderOutEndpoint))
        result = blockingPipeTransfer(*probe, entry->node->generation, in ? Probe::inPipe : Probe::outPipe, bytes,
                                      length, timeoutMs);
    else if (in)
        result = idlePipeRead(timeoutMs);
    else
        result = PipeTransferResult{ERROR_SUCCESS, length};
    // Kept apart from the other failures so that a caller can tell silence from a broken transfer.
    // The count is not passed on in either case.
    if (result.error == ERROR_SEM_TIMEOUT)
        return errTimedOut;
    if (result.error != ERROR_SUCCESS)
        return result.error == ERROR_DEVICE_NOT_CONNECTED ? errNoDevice : errIo;
    return static_cast<int>(result.count);
}

int usbBulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs)
{
    return bulk(true, handle, endpoint, bytes, size, timeoutMs);
}

int usbBulkWrite(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs)
{
    return bulk(false, handle, endpoint, bytes, size, timeoutMs);
}

int usbReset(usb_dev_handle* handle)
{
    log("reset");
    // The handle needs a live probe, but no claimed interface. Its table entry and claims are left
    // as they are.
    const LiveHandle live = liveHandle(handle);
    if (live.error)
        return live.error;
    // A port reset: whatever the loader had half-received or not yet sent is gone.
    live.probe->loader().reset();
    return 0;
}

// The entry points nothing in the updater calls: present, as in the real library.
int notImplemented()
{
    return errNotImplemented;
}

template <typename Function>
FARPROC exported(Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

void provideLibusbLibrary()
{
    // The names are what a caller looks up in the module, so they must match libusb 0.1 letter for
    // letter.
    emu::ModuleExports exports{
        {"usb_open", exported(&usbOpen)},
        {"usb_close", exported(&usbClose)},
        {"usb_get_string_simple", exported(&usbGetStringSimple)},
        {"usb_bulk_write", exported(&usbBulkWrite)},
        {"usb_bulk_read", exported(&usbBulkRead)},
        {"usb_set_configuration", exported(&usbSetConfiguration)},
        {"usb_claim_interface", exported(&usbClaimInterface)},
        {"usb_release_interface", exported(&usbReleaseInterface)},
        {"usb_reset", exported(&usbReset)},
        {"usb_init", exported(&usbInit)},
        {"usb_find_busses", exported(&usbFindBusses)},
        {"usb_find_devices", exported(&usbFindDevices)},
        {"usb_get_busses", exported(&usbGetBusses)},
    };
    // These names resolve to one function that ignores what it is asked, so loading code that
    // insists on finding them succeeds and a call gets errNotImplemented.
    for (const char* name :
         {"usb_get_string", "usb_get_descriptor_by_endpoint", "usb_get_descriptor", "usb_interrupt_write",
          "usb_interrupt_read", "usb_control_msg", "usb_set_altinterface", "usb_resetep", "usb_clear_halt",
          "usb_strerror", "usb_set_debug", "usb_device", "usb_install_service_np", "usb_uninstall_service_np",
          "usb_install_driver_np", "usb_get_version", "usb_isochronous_setup_async", "usb_bulk_setup_async",
          "usb_interrupt_setup_async", "usb_submit_async", "usb_reap_async", "usb_free_async"})
        exports.emplace_back(name, exported(&notImplemented));
    emu::provideModule("libusb0.dll", std::move(exports));
}

// A reference to the running log: later calls add to it and clearLibusbCalls empties it, so copy
// it to keep a snapshot.
const std::vector<std::string>& libusbCalls()
{
    return state().calls;
}

void clearLibusbCalls()
{
    state().calls.clear();
}

// Includes handles whose probe has gone, since only usbClose or a reset removes an entry.
std::size_t libusbOpenHandles()
{
    return state().handles.size();
}

// Puts the library back to its state before usb_init, apart from the next handle number. The
// attachments are kept in their own registry and stay.
void resetLibusbLibrary()
{
    State& s = state();
    // Has to come before the nodes are cleared, because releasePipes reaches the probe through the
    // entry's node.
    for (auto& [value, entry] : s.handles)
        releasePipes(entry);
    s.handles.clear();
    s.nodes.clear();
    s.busses.clear();
    s.initialised = false;
    s.calls.clear();
}

} // namespace sim
