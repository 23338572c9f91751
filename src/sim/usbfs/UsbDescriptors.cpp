// Descriptors of the served probes, and the damage the descriptor faults do to them.
#include "sim/usbfs/UsbDescriptors.h"

#include <algorithm>
#include <cstddef>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"

namespace sim::usbfs {

namespace {

constexpr std::uint8_t deviceType = 1;
constexpr std::uint8_t configurationType = 2;
constexpr std::uint8_t stringType = 3;
constexpr std::uint8_t interfaceType = 4;
constexpr std::uint8_t endpointType = 5;
// The transfer type in an endpoint descriptor's attributes byte, as is the next one.
constexpr std::uint8_t bulk = 2;
constexpr std::uint8_t interrupt = 3;
constexpr std::size_t maxStringUnits = 126; // bLength is one byte: 2 + 2 * 126 = 254

// U+FFFD takes the place of whatever cannot be decoded, so malformed text still gives a descriptor
// or a name instead of an error.
constexpr std::uint32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i], moving i past it.
std::uint32_t nextCodePoint(const std::string& text, std::size_t& i)
{
    // Plain char may be signed, and a byte from 0x80 up would then compare as negative.
    const auto byte = [&text](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    // Needs i < text.size(). At least this byte is consumed whatever follows, so a caller looping
    // until the end of the text always gets there.
    const std::uint8_t lead = byte(i++);
    if (lead < 0x80)
        return lead;
    int extra = 0;
    std::uint32_t point = 0;
    // The lead's high bits say how many continuation bytes follow, and its low bits start the code
    // point. E2 82 AC: extra is 2 and point goes 0x2, 0x82, 0x20AC.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        point = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        point = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        point = lead & 0x07u;
    } else {
        // A continuation byte with no lead, or a lead from 0xF8 up: one replacement for this one
        // byte.
        return replacement;
    }
    for (int k = 0; k < extra; ++k) {
        // The byte that breaks the sequence is not consumed, so it is decoded as the next lead: E2
        // followed by 'A' gives U+FFFD and then 'A'.
        if (i >= text.size() || (byte(i) & 0xC0) != 0x80)
            return replacement;
        point = (point << 6) | (byte(i++) & 0x3Fu);
    }
    // The smallest code point that needs this many continuation bytes. Anything below it is an
    // overlong form: C0 80 decodes to 0, under 0x80, and is replaced.
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return replacement;
    return point;
}

// The caller must have replaced lone surrogates already; here they would be encoded as three
// bytes, which is not valid UTF-8. For 0x20AC the third branch puts E2, 82, AC.
void appendUtf8(std::string& out, std::uint32_t point)
{
    const auto put = [&out](std::uint32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    }
}

// The text a string descriptor carries, as the kernel shows it in sysfs: the units
// within both bLength and the bytes present, unpaired surrogates replaced.
std::string textOf(const std::vector<std::uint8_t>& descriptor)
{
    std::string text;
    const std::size_t end = std::min<std::size_t>(descriptor.size(), descriptor.empty() ? 0 : descriptor[0]);
    // Text starts after the length and type bytes. An odd byte at the end is dropped: with end at
    // 5, only the unit at bytes 2 and 3 is read.
    for (std::size_t at = 2; at + 1 < end; at += 2) {
        std::uint32_t unit = le::get16(descriptor.data() + at);
        // A high surrogate is joined only if the whole next unit lies before end; otherwise it
        // falls through and is replaced below.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < end) {
            const std::uint32_t low = le::get16(descriptor.data() + at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step below
                // keeps the low half from being read again as a unit of its own.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        appendUtf8(text, unit >= 0xD800 && unit <= 0xDFFF ? replacement : unit);
    }
    return text;
}

// The strings' texts as sysfs shows them.
void nameStrings(UsbDescriptors& d)
{
    // The texts are read back from the descriptors, not taken from their source, so shortened or
    // damaged strings show here as they would to a host. A text whose index has no descriptor is
    // left as it was.
    for (const auto& [i, bytes] : d.strings) {
        if (i == 0)
            continue; // the language ids
        // One index may name more than one string.
        for (const auto& [index, text] : {std::pair{d.manufacturerIndex, &d.manufacturer},
                                          std::pair{d.productIndex, &d.product}, std::pair{d.serialIndex, &d.serial}})
            if (index == i)
                *text = textOf(bytes);
    }
}

void appendEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address)
{
    const std::uint8_t bytes[7] = {7, endpointType, address, bulk, 0, 0, 0};
    out.insert(out.end(), bytes, bytes + 7);
    // The packet size is at offset 4 of the 7 bytes just appended, which is 3 before the end.
    le::put16(out.data() + out.size() - 3, bulkPacketSize);
}

} // namespace

// Turns UTF-8 into the UTF-16LE form USB uses, behind a length and a type byte. Text too long for
// one descriptor is cut; empty text gives a descriptor of just those two bytes.
std::vector<std::uint8_t> stringDescriptor(const std::string& utf8)
{
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t point = nextCodePoint(utf8, i);
        const std::size_t need = point >= 0x10000 ? 2 : 1;
        // The cut falls between code points, so a surrogate pair is never split: with 125 units
        // held, a character that needs two ends the text at 125.
        if (units.size() + need > maxStringUnits)
            break;
        if (point >= 0x10000) {
            // 0x1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give D83D and its low ten,
            // 0x200, give DE00.
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(point));
        }
    }
    std::vector<std::uint8_t> out(2 + 2 * units.size());
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = stringType;
    for (std::size_t k = 0; k < units.size(); ++k)
        le::put16(out.data() + 2 + 2 * k, units[k]);
    return out;
}

// Device descriptor first, then the configurations, the order in which describeRecorded takes
// recorded bytes apart. Strings are not part of it.
std::vector<std::uint8_t> UsbDescriptors::all() const
{
    std::vector<std::uint8_t> bytes = device;
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return bytes;
}

// Builds a sound set of descriptors first and then damages it as the faults ask. The order
// matters: strings before the device descriptor that refers to them, the total length after the
// faults that change it, and the texts last.
UsbDescriptors describe(Probe& probe, const UsbFaults& faults)
{
    const bool ftdi = probe.variant().ftdiChip;
    const ProbeSpec& spec = probe.spec();
    UsbDescriptors d;
    d.vendorId = probe.vendorId();
    d.productId = probe.productId();
    d.bcdDevice = ftdi ? 0x0600 : 0x0104;

    // Strings first: the device descriptor names only those that exist.
    d.strings[0] = {4, stringType, 0, 0};
    le::put16(d.strings[0].data() + 2, englishUs);
    if (spec.manufacturer)
        d.strings[manufacturerString] = stringDescriptor(*spec.manufacturer);
    if (spec.description)
        d.strings[productString] = stringDescriptor(*spec.description);
    // The fault's bytes go in raw, without encoding, and they count even when the probe has no
    // serial of its own.
    if (faults.serialDescriptor)
        d.strings[serialString] = *faults.serialDescriptor;
    else if (!spec.serial.empty())
        d.strings[serialString] = stringDescriptor(spec.serial);
    if (faults.descriptors == DescriptorFault::badStringDescriptors) {
        for (auto& [index, bytes] : d.strings) {
            if (index == 0)
                continue;
            // An odd length past the end of what the device sends.
            bytes[0] = static_cast<std::uint8_t>(bytes.size() + 7) | 1;
        }
    }
    // Index 0 means "no string" in USB, so a host is not sent to ask for a descriptor that is not
    // there.
    const auto index = [&d](std::uint8_t i) -> std::uint8_t { return d.strings.count(i) ? i : 0; };

    // The bytes 0x00, 0x02 are USB 2.00 in little-endian order, and class 0 leaves the class to
    // the interface. The ids and the release, offsets 8 to 13, are zero here and filled in below;
    // the final 1 is the number of configurations.
    d.device = {18, deviceType, 0x00, 0x02, 0, 0, 0, static_cast<std::uint8_t>(ftdi ? 8 : 64),
                0, 0, 0, 0, 0, 0, index(manufacturerString), index(productString), index(serialString), 1};
    le::put16(d.device.data() + 8, d.vendorId);
    le::put16(d.device.data() + 10, d.productId);
    le::put16(d.device.data() + 12, d.bcdDevice);

    // Bytes 2 and 3, the total length, are filled in at the end. 0x80 means bus-powered and 0xA0
    // adds remote wakeup; the last byte counts in units of 2 mA, so 45 is 90 mA and 50 is 100 mA.
    d.configuration = {9, configurationType, 0, 0, 1, configurationValue, 0,
                       static_cast<std::uint8_t>(ftdi ? 0xA0 : 0x80), static_cast<std::uint8_t>(ftdi ? 45 : 50)};
    // Two endpoints and the vendor-specific class 0xFF, so no standard class driver claims the
    // interface by its class.
    const std::uint8_t interface[9] = {9, interfaceType, 0, 0, 2, 0xFF,
                                       static_cast<std::uint8_t>(ftdi ? 0xFF : 0x00),
                                       static_cast<std::uint8_t>(ftdi ? 0xFF : 0x00),
                                       static_cast<std::uint8_t>(ftdi ? index(productString) : 0)};
    d.configuration.insert(d.configuration.end(), interface, interface + 9);
    appendEndpoint(d.configuration, bulkInEndpoint);
    appendEndpoint(d.configuration, bulkOutEndpoint);
    // 9 + 9 + 7 + 7 = 32 bytes while nothing is damaged.
    std::uint16_t totalLength = static_cast<std::uint16_t>(d.configuration.size());

    switch (faults.descriptors) {
    case DescriptorFault::none:
    case DescriptorFault::badStringDescriptors:
        break;
    case DescriptorFault::truncatedDevice:
        // The first byte still claims 18. What is left ends just after the vendor id, so the
        // product id, the release and the string indexes are gone from the bytes, though
        // d.productId and d.bcdDevice keep their values.
        d.device.resize(10);
        break;
    case DescriptorFault::truncatedConfiguration:
        // Claims 48 bytes where only 32 are present.
        totalLength = static_cast<std::uint16_t>(totalLength + 16);
        break;
    case DescriptorFault::zeroLengthDescriptor:
        // Offset 18 is the length byte of the first endpoint, after the 9 of the configuration and
        // the 9 of the interface. A parser that steps by this length would not move on.
        d.configuration[18] = 0;
        break;
    case DescriptorFault::missingEndpoint:
        // Drops the OUT endpoint, which was appended last. The total becomes 25 and agrees with
        // the bytes, while the interface still announces two endpoints.
        d.configuration.resize(d.configuration.size() - 7);
        totalLength = static_cast<std::uint16_t>(d.configuration.size());
        break;
    }
    le::put16(d.configuration.data() + 2, totalLength);

    // Has to follow the faults, so that the texts come from the strings as they are served.
    nameStrings(d);
    return d;
}

// A device that is not a probe: one interface of the class the spec gives, with a single interrupt
// endpoint, and no faults applied. An empty text gets no descriptor, and its index in the device
// descriptor becomes 0.
UsbDescriptors describeForeign(const ForeignSpec& spec)
{
    UsbDescriptors d;
    d.vendorId = spec.vendorId;
    d.productId = spec.productId;
    d.bcdDevice = 0x0100;
    d.strings[0] = {4, stringType, 0, 0};
    le::put16(d.strings[0].data() + 2, englishUs);
    for (const auto& [index, text] : {std::pair{manufacturerString, &spec.manufacturer},
                                      std::pair{productString, &spec.product}, std::pair{serialString, &spec.serial}})
        if (!text->empty())
            d.strings[index] = stringDescriptor(*text);
    const auto index = [&d](std::uint8_t i) -> std::uint8_t { return d.strings.count(i) ? i : 0; };
    d.device = {18, deviceType, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0,
                index(manufacturerString), index(productString), index(serialString), 1};
    le::put16(d.device.data() + 8, d.vendorId);
    le::put16(d.device.data() + 10, d.productId);
    le::put16(d.device.data() + 12, d.bcdDevice);
    // Configuration, interface and endpoint in one go, 9 + 9 + 7 = 25 bytes, a total written in
    // below. Address 0x81 is endpoint 1 towards the host, with packets of 8 bytes.
    d.configuration = {9, configurationType, 0, 0, 1, configurationValue, 0, 0xA0, 50,
                       9, interfaceType, 0, 0, 1, spec.interfaceClass, 0, 0, 0,
                       7, endpointType, 0x81, interrupt, 8, 0, 10};
    le::put16(d.configuration.data() + 2, static_cast<std::uint16_t>(d.configuration.size()));
    nameStrings(d);
    return d;
}

// Keeps the recorded descriptor bytes as they are, even when short or malformed. The vendor and
// product ids come from the arrival's own fields, so they hold even if the bytes end before them.
UsbDescriptors describeRecorded(const usbtrace::Device& arrival)
{
    UsbDescriptors d;
    const std::vector<std::uint8_t>& bytes = arrival.descriptors;
    // The device descriptor is the first 18 bytes whatever its bLength says, as libusb
    // reads it from sysfs; the rest is the configurations.
    const std::size_t deviceLength = std::min<std::size_t>(18, bytes.size());
    d.device.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(deviceLength));
    d.configuration.assign(bytes.begin() + static_cast<std::ptrdiff_t>(deviceLength), bytes.end());
    d.vendorId = arrival.vendorId;
    d.productId = arrival.productId;
    // The release takes bytes 12 and 13; a shorter descriptor leaves the field at its default.
    if (d.device.size() >= 14)
        d.bcdDevice = le::get16(d.device.data() + 12);
    // A byte past the end of a short descriptor reads as 0, which means "no string".
    const auto indexAt = [&d](std::size_t at) -> std::uint8_t { return at < d.device.size() ? d.device[at] : 0; };
    d.manufacturerIndex = indexAt(14);
    d.productIndex = indexAt(15);
    d.serialIndex = indexAt(16);
    // Byte 5 of a configuration descriptor is its value, so the first configuration recorded
    // counts as the active one.
    if (d.configuration.size() > 5)
        d.activeConfiguration = d.configuration[5];
    d.strings[0] = {4, stringType, 0, 0};
    le::put16(d.strings[0].data() + 2, englishUs);
    // String descriptors are rebuilt from the recorded texts. When two fields share an index the
    // first in this order wins, and nameStrings then gives both fields that one text.
    for (const auto& [index, text] : {std::pair{d.manufacturerIndex, &arrival.manufacturer},
                                      std::pair{d.productIndex, &arrival.product},
                                      std::pair{d.serialIndex, &arrival.serial}})
        if (index != 0 && *text && !d.strings.count(index))
            d.strings[index] = stringDescriptor(**text);
    nameStrings(d);
    return d;
}

// Walks the configurations, which lie end to end, by the total length each one gives. Returns
// nothing when which is past the last one.
std::optional<std::vector<std::uint8_t>> configurationDescriptor(const UsbDescriptors& descriptors, std::uint8_t which)
{
    const std::vector<std::uint8_t>& all = descriptors.configuration;
    std::size_t at = 0;
    // Four bytes must be left, because the total length sits at offsets 2 and 3 of each
    // configuration.
    for (std::uint8_t k = 0; at + 4 <= all.size(); ++k) {
        const std::size_t total = le::get16(all.data() + at + 2);
        // A total below 4 still moves on by 4, so a zero length cannot hold the loop in place. One
        // that runs past the end is clipped: 48 claimed with 32 present returns the 32.
        const std::size_t end = std::min(all.size(), at + std::max<std::size_t>(total, 4));
        if (k == which)
            return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at),
                                             all.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return std::nullopt;
}

} // namespace sim::usbfs
