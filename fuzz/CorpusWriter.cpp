// Writes the harnesses' seed corpora (scripts/fuzz-corpus runs it): real-looking inputs
// made by the code's own encoders and the simulated probes, in each harness's input
// layout (see the harness files), so that fuzzing starts from the paths that matter.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/SingleInstanceMessage.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "platform/HexText.h"
#include "sim/BootLoader.h"
#include "sim/Flash.h"
#include "sim/FtdiChip.h"
#include "sim/Probe.h"
#include "sim/SavedFlash.h"
#include "sim/usbfs/UsbDescriptors.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each seed builder below assembles an input as a byte vector or a string and hands it to add,
// which stores it as one file named root/harness/name. Nothing under the root is ever removed, so
// a seed that was renamed stays there under its old name from an earlier run. Two seeds with the
// same harness and name share a file, and the later one wins.
class Corpus {
public:
    explicit Corpus(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& harness, const std::string& name, const Bytes& input)
    {
        // An output stream does not create missing folders, so this has to come first. It does
        // nothing when the folder already exists.
        fs::create_directories(root_ / harness);
        // Binary mode keeps bytes such as 0x0A from being translated on Windows, and truncation
        // keeps a shorter seed from ending in the tail of a longer one from an earlier run.
        std::ofstream out(root_ / harness / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        ++written_;
    }
    void add(const std::string& harness, const std::string& name, const std::string& text)
    {
        // Copies by iterator, so a zero byte inside the string survives. The old state file seeds
        // rely on this, as their choice byte is a zero at the front.
        add(harness, name, Bytes(text.begin(), text.end()));
    }
    int written() const { return written_; }

private:
    fs::path root_;
    // Counts calls to add, so a name that is written twice counts twice.
    int written_ = 0;
};

// Takes the left side by value: in a chain such as header + length + data the temporary is moved
// along and grows, instead of being copied at each step.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The least significant byte comes first.
Bytes u32(std::uint32_t value)
{
    Bytes bytes(4);
    le::put32(bytes.data(), value);
    return bytes;
}

// Same byte order as u32. The composite USB device below relies on it too, since a configuration
// descriptor stores its total length low byte first.
Bytes u16(std::uint16_t value)
{
    Bytes bytes(2);
    le::put16(bytes.data(), value);
    return bytes;
}

// One length byte, then the characters without a terminator. The length is cast to a byte, so
// strings must stay within 255 characters: at 256 the length would read 0 with all the characters
// still following. The longest built directly here, the identifier padded with 90 letters, has
// 112.
Bytes text(const std::string& s)
{
    return Bytes{static_cast<std::uint8_t>(s.size())} + Bytes(s.begin(), s.end());
}

// The get-info reply of a probe holding the variant's built-in image.
Bytes infoReplyOf(int productId, sim::Firmware firmware)
{
    // The firmware argument decides what the probe's flash holds: loaderReplies also passes none,
    // to get the reply of a probe with an empty flash.
    sim::Probe probe(sim::ProbeSpec{.productId = static_cast<std::uint16_t>(productId), .serial = "04120001", .firmware = firmware});
    const auto reply = probe.loader().infoReply();
    return Bytes(reply.begin(), reply.end());
}

// loader_reply: command choice, link faults, address, data block, then the replies.
void loaderReplies(Corpus& corpus)
{
    // The position in this list is the command byte written to the seed, so getInfo is 5.
    // Reordering the names changes what the seeds ask for.
    enum Choice : std::uint8_t { connect, disconnect, write, erase, verify, getInfo };
    // Only the data block carries a length. The replies come last without one, so nothing can be
    // added after them. The write seed is 1 + 1 + 4 + 1 + 8 + 2 = 17 bytes.
    const auto input = [](std::uint8_t choice, std::uint8_t faults, const Bytes& block, const Bytes& replies) {
        return Bytes{choice, faults} + u32(0x08008000) + Bytes{static_cast<std::uint8_t>(block.size())} + block + replies;
    };
    const Bytes block{0x0D, 0xF0, 0xFE, 0xCA, 0x48, 0, 0, 0};
    corpus.add("loader_reply", "connect", input(connect, 0, {}, {0xFE, 0x01}));
    // Three two-byte busy replies come before the one that ends the wait.
    corpus.add("loader_reply", "connect-busy-then-ready", input(connect, 0, {}, {0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0x01}));
    corpus.add("loader_reply", "connect-without-reply", input(connect | 0x80, 0, {}, {}));
    corpus.add("loader_reply", "disconnect", input(disconnect, 0, {}, {0xFD, 0x01}));
    corpus.add("loader_reply", "write", input(write, 0, block, {0xFC, 0x01}));
    corpus.add("loader_reply", "write-short", input(write, 2, block, {0xFC, 0x01}));
    corpus.add("loader_reply", "erase-refused", input(erase, 0, block, {0xFA, 0x00}));
    // The checksum is computed over the same eight bytes the seed sends, so reply and block agree.
    // The 8 must follow the block's size if the block changes.
    corpus.add("loader_reply", "verify", input(verify, 0, block, Bytes{0xF8, 0x01} + u32(loaderCrc32(block.data(), 8))));
    corpus.add("loader_reply", "connect-purge-fails", input(connect, 0x10, {}, {0xFE, 0x01}));
    for (const int productId : {3, 16}) {
        const std::string name = std::to_string(productId);
        corpus.add("loader_reply", "get-info-" + name, input(getInfo, 0, {}, infoReplyOf(productId, sim::Firmware::builtIn)));
        corpus.add("loader_reply", "get-info-" + name + "-empty", input(getInfo, 0, {}, infoReplyOf(productId, sim::Firmware::none)));
    }
}

// ftdi_framing: packet size choice, time-out, then operations (raw reads, reads, failed
// raw reads, purges), with the payload framed the way the simulated chip frames it.
void ftdiFraming(Corpus& corpus)
{
    // Operation codes in the low two bits of an operation byte. The fourth, 3, is the purge and is
    // written as a plain number below.
    constexpr std::uint8_t rawRead = 0, read = 1, failedRead = 2;
    // No command runs here: inject places the payload directly in the loader's output, and the
    // chip then frames it. The flash, timing and faults are only what a loader needs to be
    // constructed.
    const auto framed = [](const Bytes& payload) {
        sim::Flash flash(0x2000, 0x10000, 4096);
        sim::Timing timing;
        sim::Faults faults;
        sim::BootLoader loader(flash, 0x2000, timing, faults);
        loader.inject(payload);
        return sim::FtdiChip(16).frame(loader, 4096);
    };
    // The pause shares the operation byte, above the two code bits: one step gives 0x04, and 63
    // steps are the most that fit. The 16-bit count must match the bytes that follow, or the rest
    // of the seed would be read out of step.
    const auto raw = [](std::uint8_t pauseSteps, const Bytes& bytes) {
        return Bytes{static_cast<std::uint8_t>(rawRead | (pauseSteps << 2))} + u16(static_cast<std::uint16_t>(bytes.size())) + bytes;
    };
    // The value written is eight more than the length asked for, so readOf(77) stores 85.
    const auto readOf = [](int length) { return Bytes{read} + u16(static_cast<std::uint16_t>(length + 8)); };
    Bytes info = infoReplyOf(5, sim::Firmware::builtIn);
    corpus.add("ftdi_framing", "get-info-reply", Bytes{0, 125} + raw(0, framed(info)) + readOf(77));
    // An FTDI chip starts each packet with two status bytes, here 0x31 0x60. The first raw read
    // brings nothing else, and the next two bring one payload byte each, so the two one-byte reads
    // are meant for 0xFE and 0x01.
    corpus.add("ftdi_framing", "status-reply-in-pieces",
               Bytes{0, 125} + raw(1, {0x31, 0x60}) + raw(0, {0x31, 0x60, 0xFE}) + raw(0, {0x31, 0x60, 0x01}) + readOf(1) + readOf(1));
    // A rising pattern makes a lost, repeated or swapped byte visible. It wraps after 255, so the
    // 300 bytes end with the values 0 to 43.
    Bytes big(300);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i);
    // 10 + 200 + 90 is exactly the 300 bytes framed, while the read boundaries need not fall on
    // packet boundaries.
    corpus.add("ftdi_framing", "reads-across-packets", Bytes{0, 10} + raw(0, framed(big)) + readOf(10) + readOf(200) + readOf(90));
    corpus.add("ftdi_framing", "failed-raw-read", Bytes{0, 10} + raw(0, framed(Bytes(5, 7))) + Bytes{failedRead} + readOf(20));
    // Three of the 300 bytes are asked for before the purge, so the read of four afterwards comes
    // when the rest should be gone.
    corpus.add("ftdi_framing", "purge-drops-waiting", Bytes{0, 10} + raw(0, framed(big)) + readOf(3) + Bytes{3} + readOf(4));
    // No raw read comes first, so the read has nothing to return.
    corpus.add("ftdi_framing", "time-out", Bytes{0, 2} + readOf(2));
}

// instance_id: interfaces (identifier, path, three properties), the filter, one more identifier.
void instanceIds(Corpus& corpus)
{
    // A property is a 0 byte followed by its text, or a lone 1 with no text. Each entry here has
    // two of the first kind and one of the second.
    const auto entry = [](const std::string& id, const std::string& path) {
        return text(id) + text(path) + Bytes{0} + text("Quorvane") + Bytes{0} + text("Quorvane JTAG/SWD Probe") + Bytes{1};
    };
    // Collected before anything is written, because the seed starts with the number of entries and
    // the last variant is kept out of them.
    std::vector<std::pair<std::string, std::string>> probes;
    for (const CatalogueVariant& variant : catalogueVariants()) {
        sim::Probe probe(sim::ProbeSpec{.productId = variant.productId, .serial = variant.serial});
        probes.emplace_back(probe.instanceId(), probe.devicePath());
    }
    // Every variant but the last listed; the last as the one more identifier.
    Bytes all{static_cast<std::uint8_t>(probes.size() - 1)};
    // Must write exactly as many entries as the count byte above says, which is one fewer than
    // there are variants.
    for (std::size_t i = 0; i + 1 < probes.size(); ++i)
        all = all + entry(probes[i].first, probes[i].second);
    // The two filter fields are marked like the properties: 0 goes before a value, 1 stands alone.
    // Here the first holds 0x3A7C and the second is empty. The next seed has them the other way
    // round, with 16 in the second, and the last seed leaves both empty.
    corpus.add("instance_id", "every-variant-by-vendor", all + Bytes{0} + u16(0x3A7C) + Bytes{1} + text(probes.back().first));
    corpus.add("instance_id", "made-up-serial",
               Bytes{1} + entry(R"(USB\VID_3A7C&PID_0010\6&2C1F0A7&0&3)", R"(\\?\usb#vid_3a7c&pid_0010#6&2c1f0a7&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed})") +
                   Bytes{1, 0} + u16(16) + text(R"(HID\VID_3A7C&PID_0010&MI_01\7&1A2B3C&0&0000)"));
    corpus.add("instance_id", "too-long-for-the-buffer",
               Bytes{1} + entry(R"(USB\VID_3A7C&PID_0006\)" + std::string(90, 'S'), "p") + Bytes{1, 1} + text(R"(ROOT\USB\0000)"));
}

// image_header: small images with each built-in image's header and its first payload bytes.
void images(Corpus& corpus)
{
    for (std::size_t row = 0; row < firmwareCatalogue.size(); ++row) {
        const FirmwareImageEntry& entry = firmwareCatalogue[row];
        // Dereferenced without a test, so each image in the catalogue must have a header that
        // decodes. imageFit depends on the same rule.
        const FirmwareImageHeader header = *decodeFirmwareImageHeader(entry.image, entry.imageSize);
        FirmwareImageOptions options;
        options.versionMajor = header.versionMajor;
        options.versionMinor = header.versionMinor;
        options.versionText = firmwareVersionText(header.versionText.data(), header.versionText.size());
        options.headerLength = header.headerLength;
        options.startAddress = header.startAddress;
        // The last byte of the version field is padding whenever the text is shorter than the
        // field, so the rebuilt header is padded the same way.
        options.textFiller = static_cast<std::uint8_t>(header.versionText.back());
        // Reads 192 bytes from just after the header, so a catalogue image must be at least that
        // much longer than its header.
        const Bytes image = buildFirmwareImage(options, entry.image + header.headerLength, 192);
        const std::string name = "row" + std::to_string(row);
        corpus.add("image_header", name, image);
        Bytes damaged = image;
        // Flipping a bit with xor changes the byte whatever it held: 0x00 becomes 0x40 and 0xFF
        // becomes 0xBF. Storing a fixed value could leave the image intact.
        damaged[image.size() - 1] ^= 0x40;
        corpus.add("image_header", name + "-crc-mismatch", damaged);
    }
    const FirmwareImageEntry& first = firmwareCatalogue[0];
    // This seed and the next sit on either side of a length limit, with 64 and 63 bytes.
    corpus.add("image_header", "header-only", Bytes(first.image, first.image + 0x40));
    corpus.add("image_header", "too-short", Bytes(first.image, first.image + 0x3F));
}

// Sample files are copied unchanged under their own names. The two handmade seeds are written
// afterwards, so a sample with one of their names would be replaced. The bench file harness only
// parses a bench with more than eight probes or a state path outside its scratch folder, and does
// not apply it.
void benches(Corpus& corpus, const fs::path& samples)
{
    for (const auto& file : fs::directory_iterator(samples)) {
        std::ifstream in(file.path(), std::ios::binary);
        corpus.add("bench_file", file.path().filename().string(),
                   Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    // Touches many keys in one file and spells the same kind of value in several ways: a variant
    // as text and as a number, a null beside strings, counts of -1 beside positive ones. Its two
    // probes stay within the harness's limit of eight.
    corpus.add("bench_file", "faults-and-timing.json", std::string(R"({
  "timing": { "eraseSectorUs": 10000, "sectorSize": 4096 },
  "libraries": { "winusb.dll": "missing", "libusb0.dll": "present" },
  "probes": [
    { "variant": "0x10", "serial": "0412ABCD", "firmware": "corrupt", "vendorId": "0x3A7C",
      "instanceId": "USB\\VID_3A7C&PID_0010\\0412ABCD", "manufacturer": null, "makerInterfaces": true,
      "faults": { "shortReplyBytes": 1, "shortReplyCommand": 8, "wrongTagCommand": 5, "statusZeroCommand": 3,
                  "crcMismatchOnVerify": -1, "unplugAtCommand": 4, "unplugAtByte": 150000,
                  "resetPipeFailures": -1, "vendorRequestFailures": 3, "vendorRequestFailRequest": 0,
                  "vendorRequestFailValue": 2, "silent": false, "busyForever": true },
      "timing": { "usbBytesPerSecond": 0, "restartBusyReplies": 5, "ftdiLatencyMs": 16 } },
    { "variant": 3, "serial": "FT3A0001", "plugged": false, "winusb": true, "libusb": true,
      "hid": { "manufacturer": "Quorvane", "product": null, "serial": "FT3A0001" } }
  ]
})"));
    // Well-formed JSON, so it gets past the syntax and reaches the checks on the values: a variant
    // name and an empty serial.
    corpus.add("bench_file", "broken.json", std::string(R"({ "probes": [ { "variant": "granite", "serial": "" } ] })"));
}

// bench_state: a choice byte (0 the old state file, 1 and 2 the own file of the
// harness's probes A, a Slate, and B, a Basalt), then the file as installations leave it.
void benchStates(Corpus& corpus)
{
    // Reads the whole flash from its load address, so the result can be passed to wholeFile as a
    // probe's complete contents.
    const auto flashOf = [](std::uint16_t productId, sim::Firmware firmware) {
        const sim::Probe probe(sim::ProbeSpec{.productId = productId, .serial = "A", .firmware = firmware});
        return probe.flash(probe.variant().loadAddress, probe.variant().flashSize);
    };
    const Bytes older = flashOf(5, sim::Firmware::older);
    const Bytes builtIn = flashOf(5, sim::Firmware::builtIn);
    // As long as one erased block below, so the record that writes it fills exactly the first
    // block.
    const Bytes chunk(builtIn.begin(), builtIn.begin() + 8192);
    corpus.add("bench_state", "installed", Bytes{1} + sim::flashfile::wholeFile(5, builtIn));
    // Erased and first chunk written, command by command, over the older image.
    const Bytes installing = Bytes{1} + sim::flashfile::wholeFile(5, older) + sim::flashfile::erasedRecord(0, 8192) +
                             sim::flashfile::erasedRecord(8192, 8192) + sim::flashfile::bytesRecord(0, chunk);
    corpus.add("bench_state", "installing", installing);
    // The last record loses 100 of its 8192 data bytes. The harness's model treats such a record
    // as never written, so the probe should hold the older image with its first 16384 bytes
    // erased.
    corpus.add("bench_state", "cut-short", Bytes(installing.begin(), installing.end() - 100));
    corpus.add("bench_state", "erased", Bytes{2} + sim::flashfile::header(3) + sim::flashfile::erasedRecord(0, 0x10000));
    // The file is saved for product 5 but goes to probe B, which is product 3, so the model
    // expects B to keep its flash.
    corpus.add("bench_state", "other-variant", Bytes{2} + sim::flashfile::wholeFile(5, chunk));
    // One byte past a 64 KiB flash: 0x10000 + 1 is over its size but far below the 16 MiB at which
    // the model gives up at once, so the per-probe size check has to refuse it.
    corpus.add("bench_state", "beyond-flash", Bytes{1} + sim::flashfile::header(5) + sim::flashfile::erasedRecord(0x10000, 1));
    // 64 bytes become 128 digits. The model accepts lower-case digits only, and expects the flash
    // beyond the given bytes to read 0xFF.
    const std::string hex = hextext::encode(Bytes(older.begin(), older.begin() + 64));
    // The zero choice byte is built with a count, because a literal "\0" would convert to an empty
    // string and the opening brace would be taken as the choice.
    corpus.add("bench_state", "old-state-file",
               std::string(1, '\0') + R"({"A": {"productId": 5, "flash": ")" + hex +
                   R"("}, "B": {"productId": 3, "flash": "00ff"}})");
    // The outer object is never closed, so the parse fails as a whole and both probes should keep
    // what they hold.
    corpus.add("bench_state", "old-state-file-damaged", std::string(1, '\0') + R"({"A": {"productId": 5, "flash": "0F"})");
}

void messages(Corpus& corpus)
{
    const auto frame = [](const QString& message) {
        const QByteArray bytes = singleinstance::encodeMessage(message);
        return Bytes(bytes.begin(), bytes.end());
    };
    corpus.add("single_instance_message", "empty", frame(QString()));
    corpus.add("single_instance_message", "argument", frame("/home/user/firmware/granite-2.16.bin"));
    // The letter e is written as \x65 because a hex escape takes in every hex digit after it: a
    // plain e would become part of \x9F.
    corpus.add("single_instance_message", "non-latin", frame(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93")));
    // Two complete frames back to back in one input, so the end of the first has to be found from
    // the frame itself.
    corpus.add("single_instance_message", "two-messages", frame("first") + frame("second"));
}

// usb_descriptors: control byte, bus and ports, the descriptor set a read of the node
// gives, four string descriptors (languages, serial, manufacturer, product), a device path.
void usbDescriptors(Corpus& corpus)
{
    // The descriptor set has a 16-bit length and each string a one-byte length. The path comes
    // last and has none.
    const auto input = [](std::uint8_t control, const sim::usbfs::UsbDescriptors& d, const std::string& path) {
        const Bytes set = d.all();
        Bytes bytes = Bytes{control, 3, 2, 1, 4} + u16(static_cast<std::uint16_t>(set.size())) + set;
        for (const std::uint8_t index : {std::uint8_t{0}, sim::usbfs::serialString, sim::usbfs::manufacturerString,
                                         sim::usbfs::productString}) {
            const auto found = d.strings.find(index);
            // A string the device lacks is written as length 0 instead of being left out, so the
            // strings after it keep their places.
            const Bytes string = found == d.strings.end() ? Bytes{} : found->second;
            bytes = bytes + Bytes{static_cast<std::uint8_t>(string.size())} + string;
        }
        return bytes + Bytes(path.begin(), path.end());
    };
    using sim::usbfs::DescriptorFault;
    const struct {
        int productId;
        const char* serial;
        DescriptorFault fault;
        std::uint8_t control; // the kind listed: 0 every device, 1 and 2 the maker's classes
    } seeds[] = {
        {3, "FT3A0001", DescriptorFault::none, 1},
        {5, "FT5B0002", DescriptorFault::none, 2},
        {16, "04120001", DescriptorFault::none, 2},
        {7, "", DescriptorFault::none, 0},
        {16, "04120002", DescriptorFault::truncatedConfiguration, 2},
        {16, "04120003", DescriptorFault::zeroLengthDescriptor, 2},
        {4, "04040004", DescriptorFault::missingEndpoint, 1},
        {6, "04060005", DescriptorFault::badStringDescriptors, 0},
    };
    for (const auto& seed : seeds) {
        sim::Probe probe(sim::ProbeSpec{.productId = static_cast<std::uint16_t>(seed.productId), .serial = seed.serial});
        sim::usbfs::UsbFaults faults;
        faults.descriptors = seed.fault;
        // Product and fault together make the name, so two rows that agree in both would overwrite
        // each other.
        const std::string name = "variant-" + std::to_string(seed.productId) +
                                 (seed.fault == DescriptorFault::none ? "" : "-damaged-" + std::to_string(static_cast<int>(seed.fault)));
        corpus.add("usb_descriptors", name, input(seed.control, sim::usbfs::describe(probe, faults), probe.devicePath() + "\\PIPE00"));
    }
    // A composite device: an interface with an interrupt endpoint, an unusable bulk IN
    // (packet size 0) and more than one bulk pair, an alternate setting, a HID interface
    // with its class descriptor, and the maker's interface 2.
    sim::Probe composite(sim::ProbeSpec{.productId = 16, .serial = "04120007"});
    sim::usbfs::UsbDescriptors d = sim::usbfs::describe(composite, {});
    // Each descriptor starts with its own length and type: 4 for an interface, 5 for an endpoint,
    // 0x21 for HID. The fifth byte of an interface is its endpoint count and must match the
    // endpoints after it, five for the first. In an endpoint address the top bit means IN, so 0x82
    // and 0x02 form a pair.
    const Bytes interfaces =
        Bytes{9, 4, 0, 0, 5, 0xFF, 0, 0, 0} + Bytes{7, 5, 0x83, 3, 16, 0, 1} + Bytes{7, 5, 0x81, 2, 0, 0, 0} +
        Bytes{7, 5, 0x82, 2, 64, 0, 0} + Bytes{7, 5, 0x02, 2, 64, 0, 0} + Bytes{7, 5, 0x04, 2, 64, 0, 0} +
        Bytes{9, 4, 0, 1, 2, 0xFF, 0, 0, 0} + Bytes{7, 5, 0x85, 2, 64, 0, 0} + Bytes{7, 5, 0x06, 2, 64, 0, 0} +
        Bytes{9, 4, 1, 0, 1, 3, 0, 0, 0} + Bytes{9, 0x21, 0x11, 1, 0, 1, 0x22, 32, 0} + Bytes{7, 5, 0x87, 3, 8, 0, 10} +
        Bytes{9, 4, 2, 0, 2, 0xFF, 0, 0, 0} + Bytes{7, 5, 0x88, 2, 64, 0, 0} + Bytes{7, 5, 0x09, 2, 64, 0, 0};
    // The total length covers this 9-byte header as well: 9 + 115 = 124. The interface count is 3,
    // since the alternate setting of interface 0 is not counted separately.
    d.configuration = Bytes{9, 2} + u16(static_cast<std::uint16_t>(9 + interfaces.size())) + Bytes{3, 1, 0, 0x80, 50} + interfaces;
    corpus.add("usb_descriptors", "composite-device", input(1, d, ""));

    sim::Probe probe(sim::ProbeSpec{.productId = 16, .serial = "04120006"});
    sim::usbfs::UsbFaults faults;
    faults.serialDescriptor = sim::usbfs::stringDescriptor("SN 12/34 \xE2\x9C\x93");
    corpus.add("usb_descriptors", "serial-unusable-in-an-id", input(0, sim::usbfs::describe(probe, faults), ""));
    // The longest serial an instance id carries, with a unit beyond bLength in the buffer.
    std::string longest;
    // Adds one digit per round, so it stops at exactly 77 characters.
    while (longest.size() < 77)
        longest += std::to_string(longest.size() % 10);
    // At two bytes per character after a two-byte header, bLength is 2 + 2 * 77 = 156, while the
    // buffer holds 158. A reader that trusts the buffer size instead of bLength would add an X to
    // the serial.
    faults.serialDescriptor = sim::usbfs::stringDescriptor(longest) + Bytes{'X', 0};
    corpus.add("usb_descriptors", "longest-serial", input(0, sim::usbfs::describe(probe, faults), ""));
}

// bulk_in_stream: a packet size, then reads and what their transfers bring, as the
// loader's replies come: a 9-byte reply in one packet, a get-info reply read in two
// pieces, a reply split over two transfers, a cancelled read whose bytes the next one
// gets, and a pipe closed with bytes waiting.
void bulkInStream(Corpus& corpus)
{
    const auto read = [](std::uint16_t length) { return Bytes{0} + u16(length); };
    // Belongs only after a read that makes the stream ask for a transfer. The harness takes no
    // operands for a read served from waiting bytes, and would run these bytes as operations.
    const auto brought = [](std::uint16_t count, std::uint8_t first, bool fails) {
        Bytes bytes = u16(count);
        for (std::uint16_t i = 0; i < count; ++i)
            bytes.push_back(static_cast<std::uint8_t>(first + i));
        return bytes + Bytes{static_cast<std::uint8_t>(fails ? 1 : 0)};
    };
    // The harness adds one to the packet size, so 63 means 64. The read of 9 asks for one packet
    // of 64, gets 9 bytes and leaves nothing waiting.
    corpus.add("bulk_in_stream", "reply-in-one-packet", u16(63) + read(9) + brought(9, 0x10, false));
    // The one transfer brings all 77 bytes. The first read takes 9, and the read of 68 is served
    // from what waits, so no transfer follows it.
    corpus.add("bulk_in_stream", "info-read-in-pieces",
               u16(511) + read(9) + brought(77, 0x20, false) + read(68) + read(0) + Bytes{3});
    corpus.add("bulk_in_stream", "reply-over-two-transfers",
               u16(63) + read(77) + brought(64, 0x30, false) + read(13) + read(13) + brought(13, 0x70, false));
    // The failed read leaves five bytes, 0x40 to 0x44. The second read gets those without a
    // transfer, and the third brings four more starting at 0x45, so the sequence continues
    // unbroken.
    corpus.add("bulk_in_stream", "cancelled-read-keeps-its-bytes",
               u16(63) + read(9) + brought(5, 0x40, true) + read(9) + read(9) + brought(4, 0x45, false));
    // Two of the nine bytes are read and the close drops the other seven, so the next read has to
    // ask for a new transfer.
    corpus.add("bulk_in_stream", "closed-with-bytes-waiting",
               u16(63) + read(2) + brought(9, 0x50, false) + Bytes{2} + read(9) + brought(9, 0x60, false));
}

// image_fit: row, flags, payload length, start address or offset, flip position, pattern.
void imageFit(Corpus& corpus)
{
    // A fixed 16 bytes: row, flags, three 32-bit numbers and a two-byte pattern.
    const auto input = [](std::uint8_t row, std::uint8_t flags, std::uint32_t payload, std::uint32_t start,
                          std::uint32_t flip) { return Bytes{row, flags} + u32(payload) + u32(start) + u32(flip) + Bytes{0x5A, 0xC3}; };
    // The row is a single byte both in the seed and as the loop counter, so the catalogue must
    // stay within 255 rows: beyond that the counter would wrap and the loop would not end.
    for (std::uint8_t row = 0; row < firmwareCatalogueSize; ++row) {
        const FirmwareImageEntry& e = firmwareCatalogue[row];
        const auto header = decodeFirmwareImageHeader(e.image, e.imageSize);
        const bool extended = header->headerLength == firmwareExtendedHeaderLength;
        // Bit 0 of the flags marks the extended header. The two flash-sized seeds add 16, 2 and 4
        // to it, giving 23 for an extended row and 22 otherwise.
        const std::uint8_t form = extended ? 1 : 0;
        const std::uint8_t fromRoom = 16;
        const std::string name = "row-" + std::to_string(row);
        // A small image with the row's own start address (linked for its own payload).
        corpus.add("image_fit", name + "-small", input(row, form, 0x1000, header->startAddress, 0));
        // Exactly the flash, and one byte more.
        corpus.add("image_fit", name + "-fills-the-flash",
                   input(row, static_cast<std::uint8_t>(form | fromRoom | 2 | 4), 0x10000, 0x100, 0));
        corpus.add("image_fit", name + "-one-byte-over",
                   input(row, static_cast<std::uint8_t>(form | fromRoom | 2 | 4), 0x10001, 0x100, 0));
        // The only seed here with flag 8 and a nonzero flip position, which lies inside the
        // payload: 0x2000 of 0x3000 bytes.
        corpus.add("image_fit", name + "-flipped", input(row, static_cast<std::uint8_t>(form | 8), 0x3000, header->startAddress, 0x2000));
    }
}

} // namespace

// The project's own traces that are small enough to fuzz from, and one of each record.
void traces(Corpus& corpus, const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The extension is tested first, so the size is not asked of entries such as subfolders,
        // for which file_size can throw. A trace of exactly 65536 bytes is still taken.
        if (entry.path().extension() != ".jsonl" || entry.file_size() > 64 * 1024)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.add("usb_trace", entry.path().filename().string(),
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    // One JSON object per line. In the bulk write the image part is given by reference and not as
    // bytes: one byte of data plus 12 image bytes at position 1 make up the transfer's length of
    // 13.
    corpus.add("usb_trace", "every-record.jsonl", std::string(R"({"trace":"quorvane-usb","version":2,"program":"quorvane-probes","program_version":"1.0.0"}
{"time_ms":0.5,"device":"3-2","event":"arrived","vendor_id":"0x3a7c","product_id":"0x0003","serial":null,"manufacturer":"Quorvane","product":null,"port_path":"1.2","descriptors":"12010002000000087c3a03000006010203010902200001010080320904000002ffffff020705810240000007050202400000"}
{"time_ms":1.0,"device":"3-2","transfer":"control","direction":"out","request":{"bmRequestType":"0x40","bRequest":9,"wValue":16,"wIndex":1,"wLength":0},"length":0,"result":"completed","actual":0,"duration_ms":0.1,"bytes":""}
{"time_ms":2.0,"device":"3-2","transfer":"bulk","direction":"out","endpoint":"0x02","length":13,"result":"completed","actual":13,"duration_ms":0.2,"bytes":"03","image":{"at":1,"offset":0,"length":12},"free":[[9,4]]}
{"time_ms":3.0,"device":"3-2","transfer":"bulk","direction":"in","endpoint":"0x81","length":64,"result":"cancelled","actual":0,"duration_ms":1.0,"bytes":""}
{"time_ms":4.0,"device":"3-2","transfer":"bulk","direction":"in","endpoint":"0x81","length":64,"result":"completed","actual":4,"duration_ms":1.0,"bytes":"3160fc01"}
{"time_ms":5.0,"device":"3-2","transfer":"bulk","direction":"out","endpoint":"0x02","length":5,"result":"not submitted: LIBUSB_ERROR_NO_DEVICE","actual":0,"duration_ms":0.0,"bytes":""}
{"time_ms":6.0,"device":"3-2","event":"left"}
{"event":"image","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":64}
)"));
}

// The order of the calls does not matter, since each fills a different harness's folder. File
// system exceptions are not caught: a samples or traces folder that cannot be opened ends the
// program, with the seeds written so far left in place.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR SAMPLES_DIR TRACES_DIR\n", argv[0]);
        return 2;
    }
    Corpus corpus(argv[1]);
    loaderReplies(corpus);
    ftdiFraming(corpus);
    instanceIds(corpus);
    images(corpus);
    benches(corpus, argv[2]);
    benchStates(corpus);
    messages(corpus);
    bulkInStream(corpus);
    imageFit(corpus);
    usbDescriptors(corpus);
    traces(corpus, argv[3]);
    std::printf("%d seeds written to %s\n", corpus.written(), argv[1]);
    return 0;
}
