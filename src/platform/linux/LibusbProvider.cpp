// Enumeration, opening and event handling of real USB devices through libusb-1.0.
#include "platform/linux/LibusbProvider.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "BuildConstants.h"
#include "platform/linux/LibusbErrors.h"
#include "platform/linux/SysfsStrings.h"
#include "platform/linux/UsbNames.h"

namespace usbhost {

namespace {

// The fallback language for string requests, used when the device's language list can be read but
// yields no first language.
constexpr std::uint16_t englishUs = 0x0409;
// How long the provider waits at its end for libusb to report cancelled transfers.
constexpr auto drainLimit = std::chrono::seconds(3);

// The time scale of the deadlines given to handleEventsUntil. A deadline must be built from this
// function, since it is compared with this clock's count there.
emu::Clock::Nanos steadyNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// On failure the reason goes into error and the result is null. The provider still works with a
// null context: its listings are then empty and its waits are plain sleeps.
libusb_context* startLibusb(std::string& error)
{
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS) {
        error = std::string("cannot start libusb-1.0: ") + libusb_error_name(result);
        return nullptr;
    }
    return context;
}

void endLibusb(libusb_context* context)
{
    // To libusb a null context means its default one, which this provider never started, so null
    // must not reach libusb_exit.
    if (context)
        libusb_exit(context);
}

std::vector<InterfaceSummary> readInterfaces(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration, so its first one is tried next. If
    // neither can be read, the device counts as having no interfaces.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return {};
    // The summary copies the values it needs, because the descriptor it reads from is freed on the
    // next line.
    std::vector<InterfaceSummary> interfaces = summariseConfiguration(*config);
    libusb_free_config_descriptor(config);
    return interfaces;
}

// USB descriptors hold 16-bit fields low byte first: 0x0409 goes out as 09 04.
void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putExtra(std::vector<std::uint8_t>& out, const unsigned char* extra, int length)
{
    if (extra && length > 0)
        out.insert(out.end(), extra, extra + length);
}

// One configuration as the device sent it, rebuilt from what libusb parsed of it: its
// descriptor, then each interface setting's with its endpoints', each followed by the
// class-specific descriptors libusb kept beside it.
std::vector<std::uint8_t> configurationBytes(const libusb_config_descriptor& config)
{
    // The two zeros are the total length, which is not known until everything below has been
    // appended; it is filled in at the end.
    std::vector<std::uint8_t> out{9, LIBUSB_DT_CONFIG, 0, 0, config.bNumInterfaces, config.bConfigurationValue,
                                  config.iConfiguration, config.bmAttributes, config.MaxPower};
    putExtra(out, config.extra, config.extra_length);
    for (int i = 0; config.interface && i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; interface.altsetting && a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            out.insert(out.end(), {9, LIBUSB_DT_INTERFACE, setting.bInterfaceNumber, setting.bAlternateSetting,
                                   setting.bNumEndpoints, setting.bInterfaceClass, setting.bInterfaceSubClass,
                                   setting.bInterfaceProtocol, setting.iInterface});
            putExtra(out, setting.extra, setting.extra_length);
            for (int e = 0; setting.endpoint && e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // Audio endpoint descriptors are 9 bytes long, with bRefresh and bSynchAddress at
                // their end; others are 7. The length written is that of the bytes emitted here,
                // not the device's bLength, so a reader stepping by length stays in line.
                const bool audio = endpoint.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
                out.insert(out.end(), {static_cast<std::uint8_t>(audio ? LIBUSB_DT_ENDPOINT_AUDIO_SIZE : LIBUSB_DT_ENDPOINT_SIZE),
                                       LIBUSB_DT_ENDPOINT, endpoint.bEndpointAddress, endpoint.bmAttributes});
                put16(out, endpoint.wMaxPacketSize);
                out.push_back(endpoint.bInterval);
                if (audio)
                    out.insert(out.end(), {endpoint.bRefresh, endpoint.bSynchAddress});
                putExtra(out, endpoint.extra, endpoint.extra_length);
            }
        }
    }
    // The total covers the class-specific bytes too. One interface with two plain endpoints and no
    // extras gives 9 + 9 + 2 * 7 = 32, so byte 2 is 32 and byte 3 is 0.
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

// A probe's descriptors for the trace, from what libusb read at enumeration: no request
// to the device.
std::vector<std::uint8_t> descriptorBytes(libusb_device* device)
{
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS)
        return {};
    // The fields must follow in the order of the standard device descriptor; together they make
    // the 18 bytes that the first one announces.
    std::vector<std::uint8_t> out{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    put16(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    for (std::uint8_t i = 0; i < d.bNumConfigurations; ++i) {
        libusb_config_descriptor* config = nullptr;
        // Stops at the first configuration that cannot be read. The device descriptor and the
        // configurations before it are still returned, so there may be fewer than
        // bNumConfigurations says.
        if (libusb_get_config_descriptor(device, i, &config) != LIBUSB_SUCCESS)
            break;
        const std::vector<std::uint8_t> bytes = configurationBytes(*config);
        libusb_free_config_descriptor(config);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

} // namespace

std::vector<InterfaceSummary> summariseConfiguration(const libusb_config_descriptor& config)
{
    std::vector<InterfaceSummary> interfaces;
    if (config.interface == nullptr)
        return interfaces;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        // An interface without settings is left out, so a position in the result need not match
        // the one in the descriptor; use the summary's number instead.
        if (interface.num_altsetting < 1 || interface.altsetting == nullptr)
            continue;
        // Endpoints are taken from the first alternate setting alone, so those found just in later
        // settings do not appear in the summary.
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        InterfaceSummary summary;
        summary.number = setting.bInterfaceNumber;
        summary.interfaceClass = setting.bInterfaceClass;
        for (int e = 0; e < setting.bNumEndpoints && setting.endpoint != nullptr; ++e)
            summary.endpoints.push_back(EndpointSummary{setting.endpoint[e].bEndpointAddress,
                                                        setting.endpoint[e].bmAttributes,
                                                        setting.endpoint[e].wMaxPacketSize});
        interfaces.push_back(std::move(summary));
    }
    return interfaces;
}

// One attached device as this listing found it.
struct LibusbProvider::Present {
    libusb_device* device = nullptr; // held by the list
    Place place;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;

    // The one question asked of every device, answered from libusb's cached descriptor.
    bool ours() const { return vendorId == buildconstants::quorvaneVendorId; }
    // Read when a rule needs them: listing every device of the generic class does not.
    const std::vector<InterfaceSummary>& interfaces() const
    {
        // Read on the first call and kept for the life of this Present, even when the result is
        // empty, so a failed read is not repeated within one listing.
        if (!interfaces_)
            interfaces_ = readInterfaces(device);
        return *interfaces_;
    }
    bool listedUnder(InterfaceKind kind) const
    {
        // The generic class takes in every device. The other kinds test the vendor first, so the
        // configurations of other vendors' devices are not read.
        return kind == InterfaceKind::usbDevice || (ours() && usbhost::listedUnder(kind, vendorId, interfaces()));
    }
    int bus() const { return std::get<0>(place); }
    int address() const { return std::get<1>(place); }
    const std::vector<std::uint8_t>& ports() const { return std::get<2>(place); }
    // The name the trace knows a device by: bus 3, address 12 gives "3-12". announceDeparture
    // builds the same text from the place alone, and the two must stay alike for arrival and
    // departure to match.
    std::string name() const { return std::to_string(bus()) + "-" + std::to_string(address()); }

private:
    mutable std::optional<std::vector<InterfaceSummary>> interfaces_;
};

// The devices libusb sees now; a device whose descriptor cannot be read is left out.
class LibusbProvider::DeviceList {
public:
    explicit DeviceList(libusb_context* context)
    {
        // libusb would take null for its default context, so without a context of our own the list
        // stays empty.
        if (context == nullptr)
            return;
        const ssize_t count = libusb_get_device_list(context, &list_);
        // A negative count is a libusb error; the loop then does not run and the list is empty.
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device* device = list_[i];
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
                continue;
            std::uint8_t ports[8];
            const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
            Present present;
            present.device = device;
            // A failed port query gives a negative depth, which becomes an empty port path. The
            // address is part of the place, so a device that returns under a new address counts as
            // a different one.
            present.place = Place{libusb_get_bus_number(device), libusb_get_device_address(device),
                                  std::vector<std::uint8_t>(ports, ports + std::max(depth, 0))};
            present.vendorId = descriptor.idVendor;
            present.productId = descriptor.idProduct;
            devices_.push_back(std::move(present));
        }
    }
    ~DeviceList()
    {
        // The 1 also drops the list's reference on each device. A device pointer taken from a
        // Present must not be used after this unless something else, such as an open handle, holds
        // the device.
        if (list_)
            libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    const std::vector<Present>& devices() const { return devices_; }

private:
    libusb_device** list_ = nullptr;
    std::vector<Present> devices_;
};

// startLibusb writes startError_ while context_ is being initialised, so startError_ must be
// declared before context_. Likewise trace_ must come before transfers_, which takes its pointer.
LibusbProvider::LibusbProvider()
    : context_(startLibusb(startError_), &endLibusb), trace_(UsbTrace::fromEnvironment()), transfers_(trace_.get())
{
}

LibusbProvider::~LibusbProvider()
{
    // Cancelling is just a request: libusb reports the end of a transfer through its event
    // handling, so events must still be run below until no transfer is left.
    transfers_.cancel(nullptr);
    const auto limit = std::chrono::steady_clock::now() + drainLimit;
    // Waits in steps of at most 100 ms, so that the count and the overall limit are checked again
    // between them.
    while (transfers_.size() > 0 && std::chrono::steady_clock::now() < limit)
        handleEventsUntil(steadyNanos() + 100 * emu::Clock::nanosPerMilli);
    // Whatever is still unfinished after the limit is given up, and this comes before the sessions
    // are cleared.
    transfers_.abandon();
    sessions_.clear();
}

// May return before the deadline, because libusb comes back once it has handled some event.
// Callers that wait for a certain transfer must therefore loop on their own condition. A deadline
// already past gives a wait of zero.
void LibusbProvider::handleEventsUntil(emu::Clock::Nanos deadline)
{
    const emu::Clock::Nanos left = std::max<emu::Clock::Nanos>(deadline - steadyNanos(), 0);
    if (!context_ || transfers_.size() == 0) {
        // Nothing of ours can finish: wait as a plain sleep would.
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    } else {
        // Splits the rest into seconds and microseconds: 1,500,000,000 ns becomes 1 s and 500,000
        // us. Less than a microsecond becomes 0, a pass that does not block.
        timeval timeout{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<suseconds_t>(left % 1'000'000'000 / 1000)};
        libusb_handle_events_timeout_completed(context_.get(), &timeout, nullptr);
    }
    collectSessions();
}

void LibusbProvider::collectSessions()
{
    sessions_.collect();
}

std::optional<std::vector<std::uint8_t>> LibusbProvider::readDescriptor(libusb_device_handle* handle,
                                                                        const std::string& name, std::uint8_t type,
                                                                        std::uint8_t index, std::uint16_t language)
{
    // A GET_DESCRIPTOR request run to its end here: libusb's own time-out ends it, so
    // the wait is bounded, and the buffer stays the transfer's until libusb is done.
    auto transfer = LibusbTransfer::control(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                            static_cast<std::uint16_t>(type << 8 | index), language, 255, {},
                                            stringTimeoutMs);
    // The device's name goes on the transfer before submit takes it over; afterwards the transfer
    // is no longer ours to change.
    transfer->device = name;
    // Both results are shared with the callback, which holds its own copies, so their storage does
    // not depend on this stack frame. A transfer that ends other than completed leaves result
    // empty.
    auto result = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
    auto finished = std::make_shared<bool>(false);
    if (transfers_.submit(std::move(transfer), [result, finished](const LibusbTransfer& done) {
            if (done.status() == LIBUSB_TRANSFER_COMPLETED)
                *result = done.moved();
            *finished = true;
        }) != LIBUSB_SUCCESS)
        return std::nullopt;
    // Events of other transfers can end a pass early, hence the loop on finished rather than a
    // single wait.
    while (!*finished)
        handleEventsUntil(steadyNanos() + static_cast<emu::Clock::Nanos>(stringTimeoutMs) * emu::Clock::nanosPerMilli);
    return *result;
}

std::optional<std::u16string> LibusbProvider::readString(libusb_device_handle* handle, const std::string& name,
                                                         std::uint8_t index, std::uint16_t language)
{
    // Index 0 means that the device has no such string; as a request it would return the list of
    // languages instead.
    if (index == 0)
        return std::nullopt;
    const auto bytes = readDescriptor(handle, name, LIBUSB_DT_STRING, index, language);
    return bytes ? decodeStringDescriptor(bytes->data(), bytes->size()) : std::nullopt;
}

// Opens the device and asks it for the strings still needed. Each value is stored as soon as it is
// read, so a later failure keeps the earlier ones but leaves complete unset, which lets a later
// listing try again.
void LibusbProvider::readStrings(const Present& present, const libusb_device_descriptor& descriptor,
                                 Identity& identity, bool needManufacturer, bool needProduct, bool needSerial)
{
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(present.device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        // Without permission another try cannot do better until the probe comes back.
        identity.refused = opened == LIBUSB_ERROR_ACCESS;
        return;
    }
    // Closes the handle on every return below, including those after a failed string.
    const std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle*)> closer(handle, &libusb_close);
    const std::string name = present.name();
    // String index 0 with language 0 asks for the languages the device supports, which the later
    // requests must name.
    const auto languages = readDescriptor(handle, name, LIBUSB_DT_STRING, 0, 0);
    if (!languages)
        return; // a device that does not answer this will not answer the rest either
    const std::uint16_t language = firstLanguage(languages->data(), languages->size()).value_or(englishUs);
    // One failure ends the attempt: a device that stopped answering costs one time-out.
    if (needSerial) {
        // The serial is read first, so it is already kept if one of the descriptive strings fails;
        // the device's instance ID depends on it.
        const auto serial = readString(handle, name, descriptor.iSerialNumber, language);
        if (!serial)
            return;
        identity.serial = instanceSerial(*serial);
    }
    if (needManufacturer) {
        const auto manufacturer = readString(handle, name, descriptor.iManufacturer, language);
        if (!manufacturer)
            return;
        identity.manufacturer = narrowText(*manufacturer);
    }
    if (needProduct) {
        const auto product = readString(handle, name, descriptor.iProduct, language);
        if (!product)
            return;
        identity.product = narrowText(*product);
    }
    // Reached when no needed string failed; identityOf then makes no further attempt for this
    // device.
    identity.complete = true;
}

// Takes what strings it can from sysfs and asks the device itself just for the rest. If the device
// descriptor cannot be read, the identity stays incomplete.
void LibusbProvider::readIdentity(const Present& present, Identity& identity)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(present.device, &descriptor) != LIBUSB_SUCCESS)
        return;
    const std::optional<SysfsStrings> sysfs = readSysfsStrings(present.bus(), present.ports(), present.address());
    // Stores the text if there is one and returns true if it is still missing. The calls below
    // rely on both effects.
    const auto take = [](const std::optional<std::u16string>& text, auto convert, std::optional<std::string>& into) {
        if (text)
            into = convert(*text);
        return !text.has_value();
    };
    const auto narrow = [](const std::u16string& text) { return std::optional<std::string>(narrowText(text)); };
    // What the descriptor announces and sysfs does not have is still to be read.
    const bool needManufacturer = descriptor.iManufacturer != 0 &&
                                  take(sysfs ? sysfs->manufacturer : std::nullopt, narrow, identity.manufacturer);
    // An index of 0 ends the test before take is called: a string the device does not announce is
    // neither stored nor counted as missing.
    const bool needProduct =
        descriptor.iProduct != 0 && take(sysfs ? sysfs->product : std::nullopt, narrow, identity.product);
    const bool needSerial = descriptor.iSerialNumber != 0 &&
                            take(sysfs ? sysfs->serial : std::nullopt, &instanceSerial, identity.serial);
    // With nothing missing the device is not opened at all, so no permission is needed and no
    // request is sent.
    if (!needManufacturer && !needProduct && !needSerial) {
        identity.complete = true;
        return;
    }
    readStrings(present, descriptor, identity, needManufacturer, needProduct, needSerial);
}

const LibusbProvider::Identity& LibusbProvider::identityOf(const Present& device)
{
    // Devices of other vendors share this empty identity. They get no entry in identities_, so
    // they are not asked for strings and do not show up in the trace.
    static const Identity nothing;
    if (!device.ours())
        return nothing;
    // Creates the entry if the place is new. announceArrival looks for that entry, so it has to
    // run after this.
    Identity& identity = identities_[device.place];
    // At most one attempt per listing: the entry is new, or the listing before left it
    // incomplete and it may try again.
    if (!identity.complete && !identity.refused && identity.attempts < identityAttempts &&
        listingsTried_.insert(device.place).second) {
        // An attempt starts from a blank identity and replaces the old one whole. The attempt
        // count and the announced flag are carried over, or the limit would never be reached and
        // the arrival would be traced twice.
        ++identity.attempts;
        Identity attempt;
        readIdentity(device, attempt);
        attempt.attempts = identity.attempts;
        attempt.announced = identity.announced;
        identity = std::move(attempt);
    }
    return identity;
}

std::string LibusbProvider::instanceLastPart(const Present& device)
{
    const Identity& identity = identityOf(device);
    // Without a serial the bus and ports stand in, so such a device gets another instance ID when
    // it is plugged in elsewhere.
    return identity.serial ? *identity.serial : locationInstancePart(device.bus(), device.ports());
}

std::vector<emu::InterfaceRecord> LibusbProvider::interfaces(const GUID& classGuid)
{
    collectSessions();
    // libusb learns of arrivals and departures on its own thread and settles them in
    // its event handling, which otherwise runs only while a transfer of ours does: one
    // pass that waits for nothing lets go of the devices that left.
    if (context_) {
        timeval now{0, 0};
        libusb_handle_events_timeout_completed(context_.get(), &now, nullptr);
    }
    // Gives each incomplete identity one new attempt in this listing. open and location do not
    // clear the set, so they do not repeat an attempt that has just failed.
    listingsTried_.clear();
    const std::optional<InterfaceKind> kind = kindOfClass(classGuid);
    DeviceList list(context_.get());
    forgetDeparted(list);
    std::vector<emu::InterfaceRecord> records;
    // Returns after forgetDeparted, so departures are noticed and traced even when the class asked
    // for is unknown.
    if (!kind)
        return records;
    for (const Present& device : list.devices()) {
        if (!device.listedUnder(*kind))
            continue;
        // This call may read strings from the device. The identityOf call below then finds the
        // place already tried and returns the stored result without a second attempt.
        const std::string lastPart = instanceLastPart(device);
        const Identity& identity = identityOf(device);
        announceArrival(device);
        emu::InterfaceRecord record;
        record.instanceId = instanceId(device.vendorId, device.productId, lastPart);
        record.devicePath =
            devicePath(device.vendorId, device.productId, pathInterfaceNumber(*kind), lastPart, classGuid);
        record.manufacturer = identity.manufacturer;
        record.description = identity.product;
        records.push_back(std::move(record));
    }
    return records;
}

void LibusbProvider::forgetDeparted(const DeviceList& list)
{
    // Identities of devices that left are forgotten; one that comes back is read anew.
    std::erase_if(identities_, [this, &list](const auto& entry) {
        const bool gone = std::none_of(list.devices().begin(), list.devices().end(),
                                       [&entry](const Present& d) { return d.place == entry.first; });
        // The departure is traced before the entry is erased, and just for devices whose arrival
        // was traced, so each "left" record has an arrival before it.
        if (gone && entry.second.announced)
            announceDeparture(entry.first);
        return gone;
    });
}

void LibusbProvider::announceArrival(const Present& device)
{
    // Without a trace announced stays false, which is what keeps forgetDeparted from calling
    // announceDeparture, where trace_ is used unchecked.
    if (!trace_)
        return;
    const auto found = identities_.find(device.place);
    if (found == identities_.end() || found->second.announced)
        return;
    Identity& identity = found->second;
    identity.announced = true;
    usbtrace::Device record;
    record.timeMs = trace_->nowMs();
    record.device = device.name();
    record.vendorId = device.vendorId;
    record.productId = device.productId;
    record.serial = identity.serial;
    record.manufacturer = identity.manufacturer;
    record.product = identity.product;
    // Joins the ports with dots: ports 1, 4 and 2 give "1.4.2".
    for (std::size_t i = 0; i < device.ports().size(); ++i)
        record.portPath += (i ? "." : "") + std::to_string(device.ports()[i]);
    record.descriptors = descriptorBytes(device.device);
    trace_->write(record);
}

void LibusbProvider::announceDeparture(const Place& place)
{
    usbtrace::Device record;
    record.timeMs = trace_->nowMs();
    record.device = std::to_string(std::get<0>(place)) + "-" + std::to_string(std::get<1>(place));
    record.event = usbtrace::Device::Event::left;
    trace_->write(record);
}

// The result points into list and is valid only as long as list is. Other vendors' devices are not
// found, even though the generic class lists them.
const LibusbProvider::Present* LibusbProvider::find(const DeviceList& list, const std::string& devicePath)
{
    const std::optional<DevicePathParts> parts = parseDevicePath(devicePath);
    if (!parts)
        return nullptr;
    const std::optional<InterfaceKind> kind = kindOfClass(parts->classGuid);
    if (!kind || parts->interfaceNumber != pathInterfaceNumber(*kind))
        return nullptr;
    for (const Present& device : list.devices()) {
        // The cheap comparisons come first, because instanceLastPart may have to open the device
        // and read its strings. Our side is lowered for the comparison; parts->lastPart is
        // compared as parsed.
        if (device.ours() && device.vendorId == parts->vendorId && device.productId == parts->productId &&
            device.listedUnder(*kind) &&
            lower(instanceLastPart(device)) == parts->lastPart)
            return &device;
    }
    return nullptr;
}

std::unique_ptr<emu::DeviceFile> LibusbProvider::open(const std::string& path, DWORD, DWORD, DWORD& error)
{
    sessions_.collect();
    // Set up front, so the plain null returns below report "not found"; a different cause has to
    // overwrite it.
    error = ERROR_FILE_NOT_FOUND;
    const std::optional<DevicePathParts> parts = parseDevicePath(path);
    if (!parts)
        return nullptr;
    const std::optional<Pipe> pipe = pipeNamed(parts->below);
    if (!pipe) {
        // The interface path itself names the device for transports this system has
        // no driver of here (WinUSB, HID).
        if (parts->below.empty())
            error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    DeviceList list(context_.get());
    // Cuts off the pipe's name and the separator before it: a path of 90 characters with a
    // 6-character pipe name leaves the first 83.
    const std::string interfacePath = path.substr(0, path.size() - parts->below.size() - 1);
    // A probe reopened after it restarted is found at its new address without a listing:
    // the trace learns of its departure and arrival here.
    forgetDeparted(list);
    const Present* device = find(list, interfacePath);
    if (!device)
        return nullptr;
    announceArrival(*device);
    // The class is known here, since find returns null for an unknown one, so the optional can be
    // dereferenced.
    const std::optional<DriverPipes> pipes = driverPipes(*kindOfClass(parts->classGuid), device->interfaces());
    if (!pipes)
        return nullptr;
    // The device and interface number form the key of the session. The lambda borrows device and
    // pipes from this call, so it must not be kept beyond it.
    return sessions_.open({device->device, pipes->interfaceNumber}, *pipe, [&](DWORD& failure) {
        return UsbSession::open(device->device, *pipes, device->name(), transfers_, failure);
    }, error);
}

std::string LibusbProvider::location(const std::string& devicePath)
{
    DeviceList list(context_.get());
    const Present* device = find(list, devicePath);
    // A path that matches no present device of ours is returned unchanged, so the caller always
    // has some text to show.
    return device ? locationText(device->bus(), device->address()) : devicePath;
}

std::string LibusbProvider::lockScope()
{
    // umockdev's preload tells its processes where their testbed is; the kernel's devices
    // have no such variable.
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    if (!testbed || !*testbed)
        return {};
    // A 64-bit FNV-1a hash of the testbed's path. Processes with the same path must arrive at the
    // same scope, so the hash has to be a fixed one, which std::hash does not promise across
    // programs.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char* c = testbed; *c; ++c) {
        hash ^= static_cast<unsigned char>(*c);
        hash *= 1099511628211ull;
    }
    return "testbed-" + std::to_string(hash);
}

std::string LibusbProvider::advice(DWORD error)
{
    // ERROR_ACCESS_DENIED is what win32Error makes of LIBUSB_ERROR_ACCESS; any other error gets an
    // empty text.
    return error == ERROR_ACCESS_DENIED ? permissionAdvice() : std::string();
}

} // namespace usbhost
