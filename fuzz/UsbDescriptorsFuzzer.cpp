// USB descriptors as the Linux provider takes them from a device: the device descriptor
// and configuration set a read of the device node gives (shaped into the tree libusb
// hands over), the string descriptors off the wire, and the names made of them, checked
// against the rules and round trips rather than only for crashes.
//
// Input: a control byte (bits 0-1: the interface kind listed; bit 2: the maker's vendor
// id instead of the descriptor's), the bus and up to seven port numbers, a 16-bit size
// and that many bytes of device descriptor followed by configuration set, four string
// descriptors each behind a size byte (languages, serial, manufacturer, product), and
// what is left as a device path given to CreateFileA.
#include <libusb.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BuildConstants.h"
#include "FuzzSupport.h"
#include "discovery/InstanceId.h"
#include "loader/LittleEndian.h"
#include "platform/linux/LibusbProvider.h"
#include "platform/linux/UsbDescription.h"
#include "platform/linux/UsbNames.h"

namespace {

using fuzzsupport::FuzzInput;
using namespace usbhost;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t deviceDescriptorSize = 18;
constexpr std::uint8_t configurationType = 2;
constexpr std::uint8_t stringType = 3;
constexpr std::uint8_t interfaceType = 4;
constexpr std::uint8_t endpointType = 5;
constexpr std::uint8_t configurationSize = 9;
constexpr std::uint8_t interfaceSize = 9;
constexpr std::uint8_t endpointSize = 7;
constexpr std::size_t mostInterfaces = 32; // libusb's limits
constexpr std::size_t mostEndpoints = 32;

// A configuration in the shape libusb gives it: interfaces in the order they came,
// alternate settings of one interface number together, endpoints under the setting
// they follow. Owns the arrays its libusb_config_descriptor points into.
struct ConfigurationTree {
    struct Setting {
        libusb_interface_descriptor descriptor{};
        std::vector<libusb_endpoint_descriptor> endpoints;
    };
    std::vector<std::vector<Setting>> interfaces;

    std::vector<std::vector<libusb_interface_descriptor>> settingArrays;
    std::vector<libusb_interface> interfaceArray;
    libusb_config_descriptor config{};

    // Walks the descriptors after the configuration header; a length below two or
    // beyond what arrived ends the walk, as it ends libusb's.
    explicit ConfigurationTree(const Bytes& set)
    {
        const std::size_t start = deviceDescriptorSize;
        if (set.size() < start + configurationSize || set[start] < configurationSize ||
            set[start + 1] != configurationType)
            return;
        const std::size_t end = std::min(set.size(), start + le::get16(set.data() + start + 2));
        for (std::size_t at = start + set[start]; at + 2 <= end && set[at] >= 2 && at + set[at] <= end; at += set[at]) {
            const std::uint8_t* d = set.data() + at;
            if (d[1] == interfaceType && d[0] >= interfaceSize) {
                Setting setting;
                setting.descriptor.bLength = d[0];
                setting.descriptor.bDescriptorType = d[1];
                setting.descriptor.bInterfaceNumber = d[2];
                setting.descriptor.bAlternateSetting = d[3];
                setting.descriptor.bInterfaceClass = d[5];
                setting.descriptor.bInterfaceSubClass = d[6];
                setting.descriptor.bInterfaceProtocol = d[7];
                if (!interfaces.empty() && interfaces.back().front().descriptor.bInterfaceNumber == d[2])
                    interfaces.back().push_back(std::move(setting));
                else if (interfaces.size() < mostInterfaces)
                    interfaces.push_back({std::move(setting)});
                else
                    break;
            } else if (d[1] == endpointType && d[0] >= endpointSize && !interfaces.empty() &&
                       interfaces.back().back().endpoints.size() < mostEndpoints) {
                libusb_endpoint_descriptor endpoint{};
                endpoint.bLength = d[0];
                endpoint.bDescriptorType = d[1];
                endpoint.bEndpointAddress = d[2];
                endpoint.bmAttributes = d[3];
                endpoint.wMaxPacketSize = le::get16(d + 4);
                endpoint.bInterval = d[6];
                interfaces.back().back().endpoints.push_back(endpoint);
            }
        }
        for (auto& settings : interfaces) {
            std::vector<libusb_interface_descriptor> array;
            for (Setting& setting : settings) {
                setting.descriptor.bNumEndpoints = static_cast<std::uint8_t>(setting.endpoints.size());
                setting.descriptor.endpoint = setting.endpoints.empty() ? nullptr : setting.endpoints.data();
                array.push_back(setting.descriptor);
            }
            settingArrays.push_back(std::move(array));
        }
        for (const auto& array : settingArrays)
            interfaceArray.push_back(libusb_interface{array.data(), static_cast<int>(array.size())});
        config.bNumInterfaces = static_cast<std::uint8_t>(interfaceArray.size());
        config.interface = interfaceArray.empty() ? nullptr : interfaceArray.data();
    }
};

// The rule's answer found another way than the rule's own search: every candidate
// (interface, IN endpoint, OUT endpoint) that qualifies is listed from the descriptor
// tree as libusb hands it over, and the answer is the least of them in descriptor
// order. A candidate qualifies when both endpoints are bulk, of their direction and
// with a packet size, and its interface may carry the kind's pipes: for every device
// any interface, for the maker's kinds only the first interface of the kind's number,
// and only if it is vendor-specific.
struct Candidate {
    std::size_t interface, in, out;
    auto operator<=>(const Candidate&) const = default;
};

bool bulkOf(const libusb_endpoint_descriptor& endpoint, bool in)
{
    return (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK &&
           endpoint.wMaxPacketSize != 0 && ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) == in;
}

std::optional<Candidate> leastCandidate(InterfaceKind kind, const ConfigurationTree& tree)
{
    const std::optional<int> wanted = pathInterfaceNumber(kind);
    std::vector<Candidate> candidates;
    bool wantedSeen = false;
    for (std::size_t i = 0; i < tree.interfaces.size(); ++i) {
        const ConfigurationTree::Setting& setting = tree.interfaces[i].front();
        if (wanted) {
            if (setting.descriptor.bInterfaceNumber != *wanted || wantedSeen)
                continue;
            wantedSeen = true;
            if (setting.descriptor.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC)
                continue;
        }
        for (std::size_t a = 0; a < setting.endpoints.size(); ++a)
            for (std::size_t b = 0; b < setting.endpoints.size(); ++b)
                if (bulkOf(setting.endpoints[a], true) && bulkOf(setting.endpoints[b], false))
                    candidates.push_back({i, a, b});
    }
    if (candidates.empty())
        return std::nullopt;
    return *std::min_element(candidates.begin(), candidates.end());
}

void checkConfiguration(const ConfigurationTree& tree, InterfaceKind kind, std::uint16_t vendorId)
{
    const std::vector<InterfaceSummary> summaries = summariseConfiguration(tree.config);
    FUZZ_CHECK(summaries.size() == tree.interfaces.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const ConfigurationTree::Setting& first = tree.interfaces[i].front();
        FUZZ_CHECK(summaries[i].number == first.descriptor.bInterfaceNumber);
        FUZZ_CHECK(summaries[i].interfaceClass == first.descriptor.bInterfaceClass);
        FUZZ_CHECK(summaries[i].endpoints.size() == first.endpoints.size());
        for (std::size_t e = 0; e < first.endpoints.size(); ++e) {
            FUZZ_CHECK(summaries[i].endpoints[e].address == first.endpoints[e].bEndpointAddress);
            FUZZ_CHECK(summaries[i].endpoints[e].attributes == first.endpoints[e].bmAttributes);
            FUZZ_CHECK(summaries[i].endpoints[e].maxPacketSize == first.endpoints[e].wMaxPacketSize);
        }
    }

    const std::optional<DriverPipes> pipes = driverPipes(kind, summaries);
    const std::optional<Candidate> expected = leastCandidate(kind, tree);
    FUZZ_CHECK(pipes.has_value() == expected.has_value());
    if (pipes) {
        const ConfigurationTree::Setting& setting = tree.interfaces[expected->interface].front();
        const libusb_endpoint_descriptor& in = setting.endpoints[expected->in];
        const libusb_endpoint_descriptor& out = setting.endpoints[expected->out];
        FUZZ_CHECK(pipes->interfaceNumber == setting.descriptor.bInterfaceNumber);
        FUZZ_CHECK(pipes->inEndpoint == in.bEndpointAddress && pipes->outEndpoint == out.bEndpointAddress);
        FUZZ_CHECK(pipes->inPacketSize == in.wMaxPacketSize);
    }
    FUZZ_CHECK(listedUnder(kind, vendorId, summaries) ==
               (kind == InterfaceKind::usbDevice || (vendorId == buildconstants::quorvaneVendorId && pipes)));
}

// A string descriptor's text: exactly the whole units within bLength, every one from
// the bytes that arrived; encoding the text again gives those bytes back.
std::optional<std::u16string> checkString(const Bytes& bytes)
{
    const std::optional<std::u16string> text = decodeStringDescriptor(bytes.data(), bytes.size());
    const bool wellFormed = bytes.size() >= 2 && bytes[1] == stringType && bytes[0] >= 2 && bytes[0] <= bytes.size();
    FUZZ_CHECK(text.has_value() == wellFormed);
    if (!text)
        return text;
    FUZZ_CHECK(text->size() == (bytes[0] - 2u) / 2);
    Bytes again{static_cast<std::uint8_t>(2 + 2 * text->size()), stringType};
    for (char16_t unit : *text) {
        again.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        again.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    FUZZ_CHECK(Bytes(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(again.size())) ==
               Bytes(again.begin() + 2, again.end()));

    // A registry property keeps the length and every printable ASCII unit.
    const std::string narrow = narrowText(*text);
    FUZZ_CHECK(narrow.size() == text->size());
    for (std::size_t i = 0; i < narrow.size(); ++i)
        FUZZ_CHECK(narrow[i] == ((*text)[i] != 0 && (*text)[i] < 0x80 ? static_cast<char>((*text)[i]) : '?'));
    return text;
}

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The serial an instance identifier may carry; the identifier fits the enumeration's
// 100-byte buffer and reads back as the device's ids and serial (or "no serial").
void checkNames(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::u16string>& serialText,
                int bus, const Bytes& ports)
{
    const std::optional<std::string> serial = serialText ? instanceSerial(*serialText) : std::nullopt;
    if (serial) {
        FUZZ_CHECK(!serial->empty() && serial->size() <= longestInstanceSerial);
        FUZZ_CHECK(std::u16string(serial->begin(), serial->end()) == *serialText);
        FUZZ_CHECK(serial->find_first_of("\\/#&, ") == std::string::npos);
    }
    const std::string lastPart = serial ? *serial : locationInstancePart(bus, ports);
    const std::string id = instanceId(vendorId, productId, lastPart);
    FUZZ_CHECK(id.size() < 100);
    const std::optional<InstanceIdFields> fields = parseInstanceId(id);
    FUZZ_CHECK(fields && fields->vendorId == vendorId && fields->productId == productId);
    FUZZ_CHECK(fields->serial == (serial ? *serial : std::string()));

    for (InterfaceKind kind : {InterfaceKind::usbDevice, InterfaceKind::makerFirst, InterfaceKind::makerSecond}) {
        const std::string path = devicePath(vendorId, productId, pathInterfaceNumber(kind), lastPart, classGuidOf(kind));
        for (const std::string& named : {path, path + "\\PIPE00"}) {
            const std::optional<DevicePathParts> parts = parseDevicePath(named);
            FUZZ_CHECK(parts && parts->vendorId == vendorId && parts->productId == productId);
            FUZZ_CHECK(parts->interfaceNumber == pathInterfaceNumber(kind));
            FUZZ_CHECK(kindOfClass(parts->classGuid) == kind);
            FUZZ_CHECK(parts->below == (named == path ? "" : "PIPE00"));
            FUZZ_CHECK(parts->lastPart == lowerAscii(lastPart));
        }
    }
}

// Any path that parses is the path its parts make again, but for case and what follows it.
void checkPath(const Bytes& bytes)
{
    const std::string path(bytes.begin(), bytes.end());
    const std::optional<DevicePathParts> parts = parseDevicePath(path);
    if (!parts)
        return;
    const std::string again =
        devicePath(parts->vendorId, parts->productId, parts->interfaceNumber, parts->lastPart, parts->classGuid);
    const std::size_t interfacePath = parts->below.empty() ? path.size() : path.size() - parts->below.size() - 1;
    FUZZ_CHECK(again == lowerAscii(std::string_view(path).substr(0, interfacePath)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::uint8_t control = in.u8();
    const InterfaceKind kind = (control & 3) == 1   ? InterfaceKind::makerFirst
                               : (control & 3) == 2 ? InterfaceKind::makerSecond
                                                    : InterfaceKind::usbDevice;
    const int bus = in.u8();
    const Bytes ports = in.bytes(in.u8() % 8);
    const Bytes set = in.bytes(in.u16());
    Bytes strings[4];
    for (Bytes& string : strings)
        string = in.bytes(in.u8());
    const Bytes path = in.rest();

    checkPath(path);
    std::optional<std::u16string> texts[4];
    for (int i = 0; i < 4; ++i)
        texts[i] = checkString(strings[i]);
    if (const std::optional<std::uint16_t> language = firstLanguage(strings[0].data(), strings[0].size()))
        FUZZ_CHECK(texts[0] && !texts[0]->empty() && *language == texts[0]->front());
    else
        FUZZ_CHECK(!texts[0] || texts[0]->empty());

    // A device descriptor libusb cannot read leaves the device out.
    if (set.size() < deviceDescriptorSize)
        return 0;
    const std::uint16_t vendorId = (control & 4) != 0 ? buildconstants::quorvaneVendorId : le::get16(set.data() + 8);
    const std::uint16_t productId = le::get16(set.data() + 10);
    checkConfiguration(ConfigurationTree(set), kind, vendorId);
    checkNames(vendorId, productId, texts[1], bus, ports);
    return 0;
}
