// Interface rules and string descriptors of devices reached through libusb.
#include "platform/linux/UsbDescription.h"

#include "BuildConstants.h"

namespace usbhost {

namespace {

// Decides which bulk endpoints serve each kind of device path, and parses the raw descriptors and
// strings around that decision. summariseDescriptors reduces raw bytes to interface summaries;
// driverPipes picks an interface by kind and lets bulkPair choose its endpoints. listedUnder
// relies on driverPipes for the maker's kinds, so listing and pipe selection follow one rule. The
// string functions stand apart and share decodeStringDescriptor. No state is kept between calls.
constexpr std::uint8_t bulkTransfer = 2;
constexpr std::uint8_t stringDescriptorType = 3;

bool usableBulk(const EndpointSummary& endpoint)
{
    // The low two bits hold the transfer type; the higher bits are ignored.
    return (endpoint.attributes & 0x03) == bulkTransfer && endpoint.maxPacketSize > 0;
}

std::optional<DriverPipes> bulkPair(const InterfaceSummary& interface)
{
    DriverPipes pipes;
    pipes.interfaceNumber = interface.number;
    bool haveIn = false;
    bool haveOut = false;
    for (const EndpointSummary& endpoint : interface.endpoints) {
        if (!usableBulk(endpoint))
            continue;
        // Bit 7 of the address gives the direction: 0x81 is IN, 0x01 is OUT. The first usable
        // endpoint each way wins.
        const bool in = (endpoint.address & 0x80) != 0;
        if (in && !haveIn) {
            pipes.inEndpoint = endpoint.address;
            pipes.inPacketSize = endpoint.maxPacketSize;
            haveIn = true;
        } else if (!in && !haveOut) {
            pipes.outEndpoint = endpoint.address;
            haveOut = true;
        }
    }
    if (!haveIn || !haveOut)
        return std::nullopt;
    return pipes;
}

} // namespace

// An empty result means the kind is not tied to an interface number, and driverPipes then takes
// the first interface with a bulk pair.
std::optional<int> pathInterfaceNumber(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::usbDevice: return std::nullopt;
    case InterfaceKind::makerFirst: return 2;
    case InterfaceKind::makerSecond: return 0;
    }
    return std::nullopt;
}

std::optional<DriverPipes> driverPipes(InterfaceKind kind, const std::vector<InterfaceSummary>& interfaces)
{
    const std::optional<int> wanted = pathInterfaceNumber(kind);
    for (const InterfaceSummary& interface : interfaces) {
        if (!wanted) {
            if (auto pipes = bulkPair(interface))
                return pipes;
            continue;
        }
        // The first interface with the wanted number settles the answer: a wrong class or a
        // missing pair ends the search with nothing.
        if (interface.number == *wanted)
            return interface.interfaceClass == vendorSpecificClass ? bulkPair(interface) : std::nullopt;
    }
    return std::nullopt;
}

bool listedUnder(InterfaceKind kind, std::uint16_t vendorId, const std::vector<InterfaceSummary>& interfaces)
{
    // Holds even for a device in which driverPipes finds no pair.
    if (kind == InterfaceKind::usbDevice)
        return true;
    return vendorId == buildconstants::quorvaneVendorId && driverPipes(kind, interfaces).has_value();
}

std::vector<InterfaceSummary> summariseDescriptors(const std::uint8_t* bytes, std::size_t size)
{
    constexpr std::uint8_t configurationType = 2;
    constexpr std::uint8_t interfaceType = 4;
    constexpr std::uint8_t endpointType = 5;
    std::vector<InterfaceSummary> interfaces;
    bool inConfiguration = false;
    bool firstSetting = false;
    for (std::size_t at = 0; bytes != nullptr && at + 2 <= size;) {
        const std::uint8_t length = bytes[at];
        const std::uint8_t type = bytes[at + 1];
        // A length below 2 could stall the loop, and one past the end would read outside the
        // buffer. Either stops parsing, and the interfaces found so far are kept.
        if (length < 2 || at + length > size)
            break;
        const std::uint8_t* d = bytes + at;
        // Descriptors ahead of the configuration, such as the device descriptor, are stepped over
        // by their length.
        if (type == configurationType) {
            if (inConfiguration)
                break; // the first configuration only
            inConfiguration = true;
        } else if (inConfiguration && type == interfaceType && length >= 9) {
            // Endpoints belong to the interface descriptor before them, so this flag also keeps
            // out those of other alternate settings.
            firstSetting = d[3] == 0;
            if (firstSetting)
                interfaces.push_back(InterfaceSummary{d[2], d[5], {}});
        } else if (inConfiguration && type == endpointType && length >= 7 && firstSetting && !interfaces.empty()) {
            // The packet size is little-endian: bytes 00 02 give 0x0200, or 512.
            interfaces.back().endpoints.push_back(
                EndpointSummary{d[2], d[3], static_cast<std::uint16_t>(d[4] | d[5] << 8)});
        }
        at += length;
    }
    return interfaces;
}

std::optional<std::u16string> decodeStringDescriptor(const std::uint8_t* bytes, std::size_t size)
{
    // The descriptor's own length byte sets where the text ends; size only has to cover it. A
    // length of 2 is valid and gives empty text.
    if (bytes == nullptr || size < 2 || bytes[1] != stringDescriptorType || bytes[0] < 2 || bytes[0] > size)
        return std::nullopt;
    std::u16string text;
    // An odd trailing byte is ignored: with length 5, only bytes 2 and 3 form a unit.
    for (std::size_t at = 2; at + 1 < bytes[0]; at += 2)
        text.push_back(static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8));
    return text;
}

std::optional<std::uint16_t> firstLanguage(const std::uint8_t* bytes, std::size_t size)
{
    // The language list has a string descriptor's layout, with 16-bit language ids as its units:
    // 09 04 gives 0x0409.
    const std::optional<std::u16string> languages = decodeStringDescriptor(bytes, size);
    if (!languages || languages->empty())
        return std::nullopt;
    return static_cast<std::uint16_t>(languages->front());
}

std::string narrowText(const std::u16string& text)
{
    std::string out;
    // Works per UTF-16 unit, so a surrogate pair becomes two question marks; a zero unit becomes
    // one too, so the result holds no embedded NUL.
    for (char16_t unit : text)
        out.push_back(unit != 0 && unit < 0x80 ? static_cast<char>(unit) : '?');
    return out;
}

} // namespace usbhost
