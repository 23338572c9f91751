// The summary of a trace: who wrote it, the probes and their appearances on the bus,
// the loader commands each was sent with the replies decoded from the byte stream the
// program read, and where it failed.
#include "TraceReport.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <variant>

#include "ProbeSelection.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "firmware/Sha256.h"
#include "link/DataLinkFactory.h"
#include "link/FtdiFraming.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "trace/LoaderFrames.h"

namespace probestool {

namespace {

using usbtrace::Device;
using usbtrace::LoaderFrame;
using usbtrace::Transfer;

// Turns milliseconds into seconds with three decimals: 1500 gives "1.500 s".
std::string seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", ms / 1000);
    return text;
}

// Below one second the text is in milliseconds with one decimal, from there on in seconds with
// two: 12.34 gives "12.3 ms" and 2500 gives "2.50 s".
std::string took(double ms)
{
    char text[32];
    if (ms < 1000)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
    return text;
}

// "0x00006000"; the end of a range may pass 32 bits.
std::string hex32(std::uint64_t value)
{
    // A 64-bit value has at most 16 hex digits, so to_chars cannot run out of room here. It writes
    // no terminator, which is why the string is built from the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    const std::string text(digits, end);
    // Pads to eight digits: 0x6000 becomes "0x00006000", while 0x100000000 has nine digits and
    // stays as it is. The size test keeps the unsigned subtraction from wrapping.
    return "0x" + std::string(text.size() < 8 ? 8 - text.size() : 0, '0') + text;
}

// A missing string reads none without quotes, so it can be told from a device whose string really
// is "none".
std::string quoted(const std::optional<std::string>& text)
{
    return text ? "\"" + printable(*text) + "\"" : "none";
}

std::string bytesText(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Both spellings are matched whole. failure() takes such a result for the probe's departure, not
// for a failed transfer.
bool noDevice(const std::string& result)
{
    return result == "no_device" || result == "not submitted: LIBUSB_ERROR_NO_DEVICE";
}

// The commands that commandRows() folds into one row. row() then dereferences address and length
// of each frame unchecked, so a command added here must carry both.
bool rangeCommand(LoaderCommand command)
{
    return command == LoaderCommand::eraseMemory || command == LoaderCommand::writeMemory ||
           command == LoaderCommand::verifyMemory;
}

// What a probe was sent to write, by address, so a verify's CRC can be compared with it.
class Memory {
public:
    // Drops every chunk that overlaps [address, address + length) whole, without trimming it: with
    // 0x100 bytes held at 0x1000, forgetting 0x10 bytes at 0x1080 loses all 0x100. A later verify
    // there is then not compared, which is better than comparing it with bytes that may be stale.
    void forget(std::uint32_t address, std::uint32_t length)
    {
        // Computed in 64 bits, since a range that reaches the top of the address space would wrap
        // to a small end in 32.
        const std::uint64_t end = std::uint64_t{address} + length;
        for (auto it = chunks_.begin(); it != chunks_.end();) {
            const std::uint64_t chunkEnd = it->first + std::uint64_t{it->second.size()};
            it = (it->first < end && chunkEnd > address) ? chunks_.erase(it) : std::next(it);
        }
    }
    // Forgetting the range first keeps the chunks from overlapping, which get() relies on when it
    // looks at one candidate per address.
    void put(std::uint32_t address, std::vector<std::uint8_t> bytes)
    {
        forget(address, static_cast<std::uint32_t>(bytes.size()));
        chunks_[address] = std::move(bytes);
    }
    // All or nothing: joins neighbouring chunks and gives nothing at the first gap. With 0x100
    // bytes at 0x1000 and 0x100 at 0x1100, a request for 0x100 bytes at 0x1080 takes 0x80 from
    // each. A length of 0 gives an empty vector, not nothing.
    std::optional<std::vector<std::uint8_t>> get(std::uint32_t address, std::uint32_t length) const
    {
        std::vector<std::uint8_t> bytes;
        std::uint64_t at = address;
        const std::uint64_t end = std::uint64_t{address} + length;
        while (at < end) {
            // upper_bound finds the first chunk that starts after `at`, so the one before it is
            // the only chunk that can hold `at`.
            auto it = chunks_.upper_bound(static_cast<std::uint32_t>(at));
            if (it == chunks_.begin())
                return std::nullopt;
            --it;
            const std::uint64_t chunkEnd = it->first + std::uint64_t{it->second.size()};
            // The nearest chunk ends before this address: a gap.
            if (chunkEnd <= at)
                return std::nullopt;
            const std::uint64_t upto = std::min(end, chunkEnd);
            const auto from = it->second.begin() + static_cast<std::ptrdiff_t>(at - it->first);
            bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(upto - at));
            at = upto;
        }
        return bytes;
    }

private:
    // Start address -> bytes. put() is the only place that adds a chunk.
    std::map<std::uint32_t, std::vector<std::uint8_t>> chunks_;
};

// A loader command and what came of it, or something else worth a row of its own.
struct Step {
    int line = 0;
    double timeMs = 0;
    std::optional<LoaderFrame> frame; // nothing: an event, told by text alone
    // Counted from what the transfers report as sent, so it goes on growing when the bytes
    // themselves are not known.
    std::size_t dataSent = 0;         // write memory: its data
    std::vector<std::uint8_t> data;
    // Goes false for good once part of the data is image bytes that cannot be put back; the
    // written range is then forgotten instead of stored.
    bool dataKnown = true;
    std::vector<std::uint8_t> reply;
    // The line of the transfer that brought the latest reply bytes; 0 while there are none, which
    // row() tests before it trusts replyMs.
    int replyLine = 0;
    double replyMs = 0;
    bool finished = false;
    // Set only by a whole reply that decodes well; a busy status counts as ok.
    bool ok = false;
    bool failedBefore = false; // a transfer failed while it was under way, and was said
    std::optional<bool> crcAsWritten; // verify: its CRC compared with what was written
    std::string text;          // what came of it
};

// One stay of a device on the bus, from its arrival or first transfer until it leaves. The pending
// command and the unread bytes belong to the stay, so a reply is not matched with a command from
// before a re-enumeration.
struct Appearance {
    std::string device;
    const Device* arrival = nullptr;
    int arrivalLine = 0;
    // Index into probes_, or -1.
    int probe = -1;          // none known
    bool inferred = false;   // no arrival: taken for the probe that had just gone
    bool ftdi = false;
    int firstLine = 0;
    double firstMs = 0;
    // 0 while the device is on the bus; line numbers start at 1.
    int goneLine = 0;
    double goneMs = 0;
    std::string goneText;
    std::string goneWhy;
    bool restarting = false; // left after connect answered busy, as a restart into the loader does
    // Index into problems_ in the order they were added. It holds only until finish() sorts them.
    std::optional<std::size_t> goneProblem;
    // Follows the replies to connect and disconnect, not the sending of them.
    bool connected = false;
    // Lets finish() keep quiet about a missing disconnect when something else has already been
    // reported for this stay.
    int problems = 0;
    std::vector<Step> steps;
    // An index, not a pointer, because steps grows while a command is pending. Events may be
    // appended after the command, so it need not be the last step.
    std::optional<std::size_t> pending; // the command whose reply or data is still to come
    std::vector<std::uint8_t> waiting;  // received, not yet read
    // Used when the device belongs to no known probe; otherwise the probe's own memory is.
    Memory ownMemory;
};

// One physical probe across all its appearances. Its memory lives here, so a verify after a
// re-enumeration can still be compared with writes from before it.
struct Probe {
    std::string name;
    const Device* identity = nullptr;
    std::vector<std::size_t> appearances;
    Memory memory;
};

// A row of "Where it failed". An empty kind keeps it from being merged with its neighbours.
struct Problem {
    int line = 0;
    double timeMs = 0;
    std::string text;
    std::string kind;
    int alike = 0;     // more problems of its kind right after it
    int lastLine = 0;  // the last of them
};

// The trace's last line, and what it was.
struct LastLine {
    int line = 0;
    double timeMs = 0;
    std::string text;
};

// Replays the trace once in the constructor, line by line, into probes, appearances, steps and
// problems; text() then only formats them. Arrivals and identities are pointers into the trace, so
// the trace must outlive the object.
class Summary {
public:
    explicit Summary(const usbtrace::Trace& trace) : trace_(trace)
    {
        // Both scans go over the whole trace before the walk, because the walk needs their answers
        // from its first transfer on, while stripTrace() puts the line that names the image last.
        findImage();
        guessFtdi();
        for (const usbtrace::Line& line : trace.lines) {
            if (const auto* device = std::get_if<Device>(&line.record)) {
                // Set before the handler runs, which then fills in the text. Header and image
                // lines do not count as the last line.
                last_ = {line.number, device->timeMs, ""};
                device->event == Device::Event::arrived ? arrived(*device, line.number) : left(*device, line.number);
            } else if (const auto* transfer = std::get_if<Transfer>(&line.record)) {
                last_ = {line.number, transfer->timeMs, ""};
                // A reference into appearances_. It stays valid through the handlers below because
                // none of them adds an appearance.
                Appearance& a = appearanceFor(*transfer, line.number);
                const std::string before = who(a) + ": " + usbtrace::describe(*transfer) + ", " +
                                           printable(transfer->result);
                // Cleared for each transfer, or one whose handler has nothing to add would be
                // described with the words of the one before.
                context_.clear();
                if (transfer->control)
                    control(a, *transfer, line.number);
                else if (transfer->in)
                    bulkIn(a, *transfer, line.number);
                else
                    bulkOut(a, *transfer, line.number);
                last_.text = before + context_;
            }
        }
        finish();
    }

private:
    // A stripped trace's image bytes are known when the image is a built-in one.
    void findImage()
    {
        const usbtrace::Image* named = trace_.image();
        if (!named)
            return;
        // Size is compared first, which spares hashing images that cannot match. Without a match
        // image_ stays null and the bytes left out remain unknown.
        for (const FirmwareImageEntry& row : firmwareCatalogue)
            if (row.imageSize == named->size && sha256Hex(row.image, row.imageSize) == named->sha256) {
                // Copied into a vector because that is the form fullBytes() is given. image_
                // points into this object, so a Summary must not be copied.
                imageBytes_.assign(row.image, row.image + row.imageSize);
                image_ = &imageBytes_;
                imageName_ = row.name;
                return;
            }
    }

    // Devices that no arrival names (a trace from before they were recorded): the FTDI
    // link is the one that sends the chip's vendor requests.
    void guessFtdi()
    {
        // 0x40 is a vendor request to the device, from host to device. The whole trace is
        // searched, so a device's reads are unframed correctly even when they come before its
        // first such request.
        for (const usbtrace::Line& line : trace_.lines)
            if (const auto* t = std::get_if<Transfer>(&line.record);
                t && t->control && t->requestType() == 0x40 && (t->request() == ftdiRequestPurge || t->request() == ftdiRequestLatencyTimer))
                sendsFtdiRequests_.insert(t->device);
    }

    std::string who(const Appearance& a) const
    {
        return (a.probe >= 0 ? probes_[static_cast<std::size_t>(a.probe)].name + " on " : std::string("device ")) +
               printable(a.device);
    }

    // All appearances of a known probe share one memory; a device without a probe keeps its own.
    Memory& memoryOf(Appearance& a)
    {
        return a.probe >= 0 ? probes_[static_cast<std::size_t>(a.probe)].memory : a.ownMemory;
    }

    // `kind` names problems alike, which are said once when they come one after another.
    void problem(Appearance& a, int line, double timeMs, std::string text, std::string kind = "")
    {
        ++a.problems;
        // The probe and device name go into the kind, so like problems of two devices are not
        // merged. The merging itself waits for finish(), when the order is final.
        problems_.push_back({line, timeMs, std::move(text), kind.empty() ? "" : who(a) + " " + kind});
    }

    void arrived(const Device& device, int line)
    {
        // Two arrivals with the same key are one probe. With a serial number it may move between
        // ports; without one, the port has to stand for it. The leading word keeps a serial that
        // looks like a port path apart from a real one.
        const std::string key = (device.serial ? "serial " + *device.serial : "port " + device.portPath) + " id " +
                                std::to_string(device.vendorId) + ":" + std::to_string(device.productId);
        auto found = probeByKey_.find(key);
        if (found == probeByKey_.end()) {
            Probe probe;
            probe.name = device.serial ? printable(*device.serial) : "probe without a serial number on port " +
                                                                        printable(device.portPath);
            probe.identity = &device;
            probes_.push_back(std::move(probe));
            found = probeByKey_.emplace(key, static_cast<int>(probes_.size() - 1)).first;
        }
        Appearance a;
        a.device = device.device;
        a.arrival = &device;
        a.arrivalLine = line;
        a.probe = found->second;
        // Decides whether bulkIn() takes FTDI status bytes out of what is read.
        a.ftdi = dataLinkTransport(device.productId) == DataLinkTransport::ftdiChip;
        a.firstLine = line;
        a.firstMs = device.timeMs;
        addAppearance(std::move(a));
        last_.text = probes_[static_cast<std::size_t>(found->second)].name + " arrived as " + printable(device.device);
    }

    void left(const Device& device, int line)
    {
        last_.text = printable(device.device) + " left the bus";
        // A device that has had no arrival and no transfer has nothing to close, so its departure
        // shows only as the last line, if it is that.
        const auto found = current_.find(device.device);
        if (found == current_.end())
            return;
        Appearance& a = appearances_[found->second];
        // A transfer that failed for want of the device may have marked it gone already; the first
        // sign of the departure is the one kept.
        if (a.goneLine == 0)
            gone(a, line, device.timeMs, "left the bus");
    }

    void addAppearance(Appearance a)
    {
        appearances_.push_back(std::move(a));
        const std::size_t index = appearances_.size() - 1;
        // Replaces an earlier appearance under the same device name, so transfers from here on
        // belong to the new one.
        current_[appearances_[index].device] = index;
        // Appended in trace order; appearanceFor() reads the last entry as the probe's latest
        // stay.
        if (appearances_[index].probe >= 0)
            probes_[static_cast<std::size_t>(appearances_[index].probe)].appearances.push_back(index);
    }

    Appearance& appearanceFor(const Transfer& t, int line)
    {
        // Also finds a device that has left, so transfers that fail after the departure are still
        // counted to that stay.
        if (const auto found = current_.find(t.device); found != current_.end())
            return appearances_[found->second];
        // Not announced: the probe that went from the bus last, if exactly one is away
        // (a restart into the loader comes back under a new device number).
        Appearance a;
        a.device = t.device;
        a.firstLine = line;
        a.firstMs = t.timeMs;
        int away = -1;
        int awayCount = 0;
        // A probe is away when its latest appearance has gone; earlier ones do not matter, as each
        // was followed by a return.
        for (std::size_t i = 0; i < probes_.size(); ++i) {
            const Probe& probe = probes_[i];
            if (!probe.appearances.empty() && appearances_[probe.appearances.back()].goneLine != 0) {
                away = static_cast<int>(i);
                ++awayCount;
            }
        }
        // With two probes away nothing tells which came back, so the device stays without a probe
        // and its FTDI framing is judged by the vendor requests it was sent.
        if (awayCount == 1) {
            a.probe = away;
            a.inferred = true;
            a.ftdi = dataLinkTransport(probes_[static_cast<std::size_t>(away)].identity->productId) ==
                     DataLinkTransport::ftdiChip;
        } else {
            a.ftdi = sendsFtdiRequests_.count(t.device) != 0;
        }
        addAppearance(std::move(a));
        return appearances_.back();
    }

    // The pointer goes into a.steps and is void once a step is appended, so use it before calling
    // event() or dropWaiting().
    Step* pendingStep(Appearance& a) { return a.pending ? &a.steps[*a.pending] : nullptr; }

    // Adds a row without a frame and leaves the pending command alone. Standing between two range
    // commands, it also splits their shared row.
    void event(Appearance& a, int line, double timeMs, std::string text)
    {
        Step step;
        step.line = line;
        step.timeMs = timeMs;
        step.text = std::move(text);
        a.steps.push_back(std::move(step));
    }

    void control(Appearance& a, const Transfer& t, int line)
    {
        // Bits 5 and 6 of the request type hold its kind, whatever the direction: 0x40 and 0xC0
        // are both vendor requests, 0x80 is a standard one.
        const bool vendor = (t.requestType() & 0x60) == 0x40;
        if (t.result != "completed") {
            failure(a, t, line);
            return;
        }
        // Completed requests are merely counted; failed ones have gone to failure() above.
        ++(vendor ? vendorRequests_ : otherControls_);
        // Bytes received before a purge must not be taken for the start of the next command's
        // reply.
        if (vendor && a.ftdi && t.request() == ftdiRequestPurge)
            dropWaiting(a, line, t.timeMs, "dropped by a purge");
    }

    void bulkOut(Appearance& a, const Transfer& t, int line)
    {
        std::optional<LoaderFrame> frame;
        // Where image bytes were taken out, the bytes left are not what went over the wire in one
        // piece, so they are not tried as a command.
        if (!t.image)
            frame = usbtrace::parseLoaderFrame(t.bytes.data(), t.bytes.size());
        if (frame) {
            // One command is pending at a time, so a new one settles the old as unanswered or cut
            // short. This comes before the push, while a.pending still names the old command.
            closePending(a, "");
            Step step;
            step.line = line;
            step.timeMs = t.timeMs;
            step.frame = frame;
            a.steps.push_back(std::move(step));
            a.pending = a.steps.size() - 1;
            context_ = ": " + usbtrace::describe(*frame);
            // Bytes already waiting are what the link reads first: the start of this reply.
            if (!a.waiting.empty())
                a.steps.back().text = bytesText(std::min<std::size_t>(a.waiting.size(), static_cast<std::size_t>(
                                          usbtrace::replySize(frame->command)))) +
                                      " of it came before the command was sent; ";
            // Bytes that were already waiting may fill part of the reply or all of it at once. The
            // text set above then stays in front of the result and makes decode() count the
            // command as failed.
            take(a, line, t.timeMs);
            if (t.result != "completed")
                failure(a, t, line);
            return;
        }
        Step* command = pendingStep(a);
        // A write memory command is followed by its data in further transfers; until the length it
        // announced has gone out, what is sent is that data.
        if (command && command->frame->command == LoaderCommand::writeMemory &&
            command->dataSent < *command->frame->length) {
            context_ = ": data of " + usbtrace::describe(*command->frame);
            if (command->dataKnown && (!t.image || image_)) {
                // Puts the image's bytes back in their place, so that a verify's CRC can be
                // compared for a stripped trace too.
                const std::vector<std::uint8_t> data = t.image ? usbtrace::fullBytes(t, *image_) : t.bytes;
                command->data.insert(command->data.end(), data.begin(), data.end());
            } else {
                command->dataKnown = false;
            }
            // The count actually sent, not the count submitted, so a transfer cut short leaves the
            // rest of the data due.
            command->dataSent += static_cast<std::size_t>(t.actual);
            if (t.result != "completed")
                failure(a, t, line);
            return;
        }
        if (t.actual == 0 && t.result != "completed") {
            // Nothing went out, so nothing says what it was.
            event(a, line, t.timeMs, usbtrace::describe(t) + ": " + printable(t.result));
            failure(a, t, line);
            return;
        }
        // Neither a command nor data that a command asked for: a problem even when the transfer
        // itself completed.
        const std::string what = bytesText(static_cast<std::size_t>(t.actual)) + " sent that are no loader command";
        event(a, line, t.timeMs, what);
        problem(a, line, t.timeMs, who(a) + ": " + what);
        if (t.result != "completed")
            failure(a, t, line);
    }

    void bulkIn(Appearance& a, const Transfer& t, int line)
    {
        std::vector<std::uint8_t> bytes = t.bytes;
        // When the image is not known, zeros stand in for the transfer's bytes, so that the count
        // of bytes received still comes out right.
        if (t.image)
            bytes = image_ ? usbtrace::fullBytes(t, *image_)
                           : std::vector<std::uint8_t>(static_cast<std::size_t>(t.actual));
        // Made as large as the raw bytes, since taking status bytes out can only shorten them. The
        // deframing fills it first and its return value then trims it: a packet of 2 status bytes
        // and 5 of data leaves 5.
        std::vector<std::uint8_t> payload(bytes.size());
        if (a.ftdi)
            payload.resize(static_cast<std::size_t>(
                ftdiDeframe(bytes.data(), static_cast<int>(bytes.size()), ftdiPacketSize, payload.data())));
        else
            payload = std::move(bytes);
        // A cancelled read with bytes in it is not idle: its bytes are used below, and the
        // cancelling is still no failure.
        if (payload.empty() && (t.result == "completed" || t.result == "cancelled")) {
            // A read that found nothing: the link's own time-out, or an FTDI packet of
            // status bytes alone.
            ++idleReads_;
            context_ = " (an idle read)";
            return;
        }
        a.waiting.insert(a.waiting.end(), payload.begin(), payload.end());
        // Comes before the failure check, so bytes that a failing read did bring are used first,
        // and the failure is not laid to a command whose reply they completed.
        take(a, line, t.timeMs);
        if (t.result != "completed" && t.result != "cancelled")
            failure(a, t, line);
    }

    // The pending command's reply from the bytes waiting, as the link reads them.
    void take(Appearance& a, int line, double timeMs)
    {
        // Without a pending command the bytes stay waiting; the next command takes them, or
        // dropWaiting() reports them.
        Step* step = pendingStep(a);
        if (!step || a.waiting.empty())
            return;
        const std::size_t size = static_cast<std::size_t>(usbtrace::replySize(step->frame->command));
        // Takes no more than the reply still lacks: if 4 of 6 bytes are there and 5 are waiting, 2
        // are taken and 3 stay. The subtraction cannot wrap, because a full reply ends the pending
        // state below.
        const std::size_t count = std::min(size - step->reply.size(), a.waiting.size());
        const auto taken = a.waiting.begin() + static_cast<std::ptrdiff_t>(count);
        step->reply.insert(step->reply.end(), a.waiting.begin(), taken);
        a.waiting.erase(a.waiting.begin(), taken);
        step->replyLine = line;
        step->replyMs = timeMs;
        context_ = ": " + std::to_string(count) + " of the " + bytesText(size) + " of the reply to " +
                   usbtrace::commandName(step->frame->command);
        // decode() reads at fixed places in the reply, so it is called only on a whole one. It
        // appends no step, so `step` is still good for the context line afterwards.
        if (step->reply.size() == size) {
            decode(a, *step);
            a.pending.reset();
            context_ = ": the reply to " + std::string(usbtrace::commandName(step->frame->command)) + ", " + step->text;
        }
    }

    void decode(Appearance& a, Step& step)
    {
        step.finished = true;
        const LoaderCommand command = step.frame->command;
        const std::vector<std::uint8_t>& reply = step.reply;
        // Not empty when part of the reply was there before the command was sent. Such a reply may
        // belong to something earlier, so it is reported as a problem even if it reads well.
        const std::string carried = step.text; // "n bytes of it came before ..."
        // Puts `carried` in front itself, so callers that pass on step.text must cut it off first
        // or it would be there twice. The command's name goes into the kind, so the same failure
        // repeated in a row is said once.
        const auto fail = [&](const std::string& what, const char* kind) {
            step.text = carried + what;
            step.ok = false;
            problem(a, step.replyLine, step.replyMs,
                    who(a) + ": " + usbtrace::describe(*step.frame) + " (line " + std::to_string(step.line) +
                        ") -> " + step.text,
                    std::string(usbtrace::commandName(command)) + " " + kind);
        };
        // A wrong tag means these bytes are not this command's reply, so nothing after the tag is
        // interpreted.
        if (reply[0] != loaderReplyTag(command)) {
            fail("tag " + usbtrace::hexByte(reply[0]) + " does not fit " + usbtrace::commandName(command) + " (" +
                 usbtrace::hexByte(loaderReplyTag(command)) + ")",
                 "tag");
            return;
        }
        // Handled before the status is read, because this reply has a layout of its own.
        if (command == LoaderCommand::getInfo) {
            std::uint8_t raw[loaderInfoReplySize];
            std::copy(reply.begin(), reply.end(), raw);
            const LoaderInfo info = parseLoaderInfoReply(raw);
            step.text = carried + "loader " + std::to_string(info.loaderMajor) + "." +
                        std::to_string(info.loaderMinor) + ", ";
            if (info.firmwarePresent())
                step.text += "firmware " + std::to_string(info.firmwareMajor) + "." +
                             std::to_string(info.firmwareMinor) + " \"" +
                             printable(firmwareVersionText(info.firmwareDescription.data(),
                                                           info.firmwareDescription.size())) +
                             "\"";
            else
                step.text += "no firmware";
            step.ok = carried.empty();
            if (!carried.empty())
                fail(step.text.substr(carried.size()), "carried");
            return;
        }
        const std::uint8_t status = reply[1];
        // Returns before the switch, so a failed command changes neither the connected state nor
        // the remembered memory.
        if (status == loaderStatusFailed) {
            fail("failed", "failed");
            return;
        }
        // Busy is no failure. gone() compares a connect's text with exactly "busy" to recognise a
        // restart, so the two wordings must change together.
        step.text = carried + (status == loaderStatusBusy ? "busy" : "ok");
        step.ok = carried.empty();
        Memory& memory = memoryOf(a);
        const std::uint32_t address = step.frame->address.value_or(0);
        const std::uint32_t length = step.frame->length.value_or(0);
        switch (command) {
        case LoaderCommand::connect:
            // After a busy reply the probe is expected to restart into its loader, so it is not
            // connected yet.
            a.connected = status != loaderStatusBusy;
            break;
        case LoaderCommand::disconnect:
            a.connected = false;
            break;
        case LoaderCommand::eraseMemory:
            // What was written there is no longer there, so a verify after the erase must not be
            // compared with it.
            memory.forget(address, length);
            break;
        case LoaderCommand::writeMemory:
            // Stored only when the bytes are known in full. Otherwise the range is forgotten, or a
            // later verify would be compared with what an earlier write put there.
            if (step.dataKnown && step.data.size() == length)
                memory.put(address, step.data);
            else
                memory.forget(address, length);
            break;
        case LoaderCommand::verifyMemory: {
            // The CRC follows the tag and status bytes, lowest byte first.
            const std::uint32_t crc = le::get32(reply.data() + 2);
            step.text += ", CRC " + hex32(crc);
            // Gives nothing if even one byte of the range is unknown; the CRC is then shown
            // without a verdict and the command still counts as ok.
            if (const auto written = memory.get(address, length)) {
                const std::uint32_t expected = loaderCrc32(written->data(), length);
                step.crcAsWritten = crc == expected;
                if (crc == expected) {
                    step.text += " as written";
                } else {
                    // fail() has already reported the whole text, so the return keeps the check
                    // for carried bytes at the end from reporting it again.
                    fail(step.text.substr(carried.size()) + ", but the bytes written give " + hex32(expected), "crc");
                    return;
                }
            } else {
                step.text += " (not compared: the bytes written are not in the trace)";
            }
            break;
        }
        case LoaderCommand::getInfo:
            break;
        }
        if (!carried.empty())
            fail(step.text.substr(carried.size()), "carried");
    }

    // The pending command will get nothing more: another was sent, the probe went or
    // the trace ends (`why`, for the last two).
    void closePending(Appearance& a, const std::string& why)
    {
        Step* step = pendingStep(a);
        if (!step)
            return;
        a.pending.reset();
        step->finished = true;
        step->ok = false;
        const std::uint32_t length = step->frame->length.value_or(0);
        const std::size_t size = static_cast<std::size_t>(usbtrace::replySize(step->frame->command));
        std::string what;
        // Missing data is checked first, as it explains why no reply came: a write of 256 bytes
        // with 128 sent reads "only 128 of its 256 bytes of data sent". After that come no reply
        // at all and a reply cut short.
        if (step->frame->command == LoaderCommand::writeMemory && step->dataSent < length)
            what = "only " + std::to_string(step->dataSent) + " of its " + bytesText(length) + " of data sent";
        else if (step->reply.empty())
            what = "no reply";
        else
            what = "reply cut short: " + std::to_string(step->reply.size()) + " of " + bytesText(size);
        step->text += what + why;
        // A failed transfer under this command is already among the problems. The command's row
        // still tells how it ended, but a second problem would count one fault twice.
        if (!step->failedBefore)
            problem(a, step->line, step->timeMs,
                    who(a) + ": " + usbtrace::describe(*step->frame) + " -> " + what + why);
    }

    void dropWaiting(Appearance& a, int line, double timeMs, const std::string& how)
    {
        if (a.waiting.empty())
            return;
        const std::string what = bytesText(a.waiting.size()) + " received that nothing read, " + how;
        a.waiting.clear();
        event(a, line, timeMs, what);
        problem(a, line, timeMs, who(a) + ": " + what);
    }

    // A transfer that did not complete (bar a read that found nothing).
    void failure(Appearance& a, const Transfer& t, int line)
    {
        // Every transfer still queued may fail this way once a probe is unplugged; the first one
        // marks the departure and the rest add nothing.
        if (noDevice(t.result)) {
            if (a.goneLine == 0)
                gone(a, line, t.timeMs, "gone from the bus");
            return;
        }
        std::string what = usbtrace::describe(t) + ": " + printable(t.result);
        // The step is used before event() appends to a.steps, which may move it.
        if (Step* step = pendingStep(a)) {
            what += t.in ? ", waiting for the reply to " + usbtrace::describe(*step->frame)
                         : ", sending " + usbtrace::describe(*step->frame);
            step->failedBefore = true;
        }
        event(a, line, t.timeMs, what);
        problem(a, line, t.timeMs, who(a) + ": " + what);
    }

    void gone(Appearance& a, int line, double timeMs, const std::string& how)
    {
        // Set first of all, so that later failures and a recorded departure find the stay closed
        // already.
        a.goneLine = line;
        a.goneMs = timeMs;
        a.goneText = how;
        // Three cases in order: a command was cut off, the probe is restarting after a busy
        // connect, or it went while connected. In any other case the departure is no problem.
        if (Step* step = pendingStep(a)) {
            const LoaderFrame frame = *step->frame;
            const bool data = frame.command == LoaderCommand::writeMemory && step->dataSent < *frame.length;
            step->text += "the probe left the bus";
            if (data)
                step->text +=
                    " after " + std::to_string(step->dataSent) + " of " + bytesText(*frame.length) + " of data";
            a.pending.reset();
            step->finished = true;
            step->ok = false;
            // The index that the problem added next will get; finish() adds to its text if the
            // probe does not return.
            a.goneProblem = problems_.size();
            problem(a, line, timeMs,
                    who(a) + " left the bus during " + usbtrace::describe(frame) + " (line " +
                        std::to_string(step->line) + ")" +
                        (data ? ", " + std::to_string(step->dataSent) + " bytes of its data sent" : ""));
        } else if (const Step* lastCommand = lastCommandOf(a);
                   lastCommand && lastCommand->frame->command == LoaderCommand::connect && lastCommand->ok &&
                   lastCommand->text == "busy") {
            // An expected departure, so no problem yet; finish() makes it one if the probe does
            // not come back.
            a.restarting = true;
            a.goneWhy = ", to restart into its loader as connect's busy reply said";
        } else if (a.connected) {
            // lastCommand is still in scope from the condition above and may be null here.
            a.goneProblem = problems_.size();
            problem(a, line, timeMs,
                    who(a) + " left the bus while connected to the loader" +
                        (lastCommand ? ", after " + usbtrace::describe(*lastCommand->frame) + " (line " +
                                           std::to_string(lastCommand->line) + ")"
                                     : std::string()));
        }
        // Comes last, so that the departure stands before the unread bytes under the same line
        // number.
        dropWaiting(a, line, timeMs, "as the probe left");
    }

    // Skips events, which have no frame.
    static const Step* lastCommandOf(const Appearance& a)
    {
        for (auto it = a.steps.rbegin(); it != a.steps.rend(); ++it)
            if (it->frame)
                return &*it;
        return nullptr;
    }

    // A known probe is back when it has a later appearance of its own. A device without a probe
    // has no identity to match, so any later device that is likewise unannounced and unmatched
    // counts as its return.
    bool cameBack(const Appearance& a) const
    {
        for (const Appearance& other : appearances_)
            if (&other != &a && other.firstLine > a.goneLine &&
                (a.probe < 0 ? other.probe < 0 && other.arrival == nullptr : other.probe == a.probe))
                return true;
        return false;
    }

    // Settles what only the end of the trace can tell: commands left open, bytes left unread and
    // probes that did not return. The text added through goneProblem has to come before the sort,
    // which moves the problems.
    void finish()
    {
        for (Appearance& a : appearances_) {
            if (a.pending)
                closePending(a, ", and the trace ends");
            if (a.goneLine == 0) {
                // Waiting bytes carry no line of their own, so they are dated by the stay's last
                // step, or by its first sight when it has no step.
                dropWaiting(a, a.steps.empty() ? a.firstLine : a.steps.back().line,
                            a.steps.empty() ? a.firstMs : a.steps.back().timeMs, "when the trace ends");
                // A failure already said is why a run ends connected.
                if (a.connected && a.problems == 0)
                    problem(a, last_.line, last_.timeMs, "the trace ends while " + who(a) +
                                                          " is connected to the loader: no disconnect");
                continue;
            }
            if (cameBack(a))
                continue;
            if (a.restarting)
                problem(a, a.goneLine, a.goneMs,
                        who(a) + " left the bus to restart into its loader and did not come back");
            else if (a.goneProblem)
                problems_[*a.goneProblem].text += ", and did not come back";
        }
        // The loop above adds problems that belong to earlier lines. A stable sort puts them in
        // place and keeps the order of those that share a line.
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const Problem& x, const Problem& y) { return x.line < y.line; });
        std::vector<Problem> said;
        for (Problem& p : problems_) {
            if (!said.empty() && !p.kind.empty() && p.kind == said.back().kind) {
                ++said.back().alike;
                said.back().lastLine = p.line;
            } else {
                said.push_back(std::move(p));
            }
        }
        problems_ = std::move(said);
    }

    const usbtrace::Trace& trace_;
    // Null unless the trace names an image that is built in.
    const std::vector<std::uint8_t>* image_ = nullptr;
    std::vector<std::uint8_t> imageBytes_;
    std::string imageName_;
    std::vector<Probe> probes_;
    std::map<std::string, int> probeByKey_;
    std::vector<Appearance> appearances_;
    // An entry stays when its device leaves and is replaced only by a new appearance under the
    // same name.
    std::map<std::string, std::size_t> current_; // device name -> its appearance on the bus now
    std::vector<Problem> problems_;
    LastLine last_;
    // What a handler adds to the description of the transfer in hand, for the "last" line of the
    // summary.
    std::string context_;
    std::set<std::string> sendsFtdiRequests_;
    int vendorRequests_ = 0;
    int otherControls_ = 0;
    int idleReads_ = 0;

    // The rows of an appearance's steps: a run of the same range command, all ok but
    // perhaps the last, is one row.
    void commandRows(const Appearance& a, std::string& out) const
    {
        for (std::size_t i = 0; i < a.steps.size();) {
            std::size_t end = i + 1;
            const Step& first = a.steps[i];
            // A step without a frame or with another command ends the run. One that is not ok does
            // not: row() counts those and shows the first.
            if (first.frame && rangeCommand(first.frame->command))
                while (end < a.steps.size() && a.steps[end].frame &&
                       a.steps[end].frame->command == first.frame->command)
                    ++end;
            out += row(a.steps, i, end);
            i = end;
        }
    }

    // The range [from, to) must hold at least one step, and a range of several must be range
    // commands with address and length.
    static std::string row(const std::vector<Step>& steps, std::size_t from, std::size_t to)
    {
        const Step& first = steps[from];
        const Step& final = steps[to - 1];
        // A command without a reply has replyLine 0, so the larger of the two is the last line the
        // row covers.
        const int lastLine = std::max(final.line, final.replyLine);
        const std::string lines =
            lastLine == first.line ? "line " + std::to_string(first.line)
                                   : "lines " + std::to_string(first.line) + "-" + std::to_string(lastLine);
        std::string what;
        if (!first.frame) {
            what = first.text;
        } else if (to - from == 1) {
            what = usbtrace::describe(*first.frame) + " -> " + first.text;
            const double ms = first.replyMs - first.timeMs;
            // Range commands always show their time when a reply came; the others only from 100 ms
            // on, where the wait is worth a look.
            if (first.replyLine != 0 && (rangeCommand(first.frame->command) || ms >= 100))
                what += " (" + took(ms) + ")";
        } else {
            std::uint32_t low = UINT32_MAX;
            // 64 bits, since a range may end at 0x100000000 and the lengths add up over many
            // commands.
            std::uint64_t high = 0, bytes = 0;
            int compared = 0;
            std::size_t notOk = 0;
            const Step* firstNotOk = nullptr;
            for (std::size_t i = from; i < to; ++i) {
                if (!steps[i].ok && !firstNotOk)
                    firstNotOk = &steps[i];
                notOk += steps[i].ok ? 0u : 1u;
                const LoaderFrame& frame = *steps[i].frame;
                low = std::min(low, *frame.address);
                // The end is exclusive, and gaps between the ranges are not shown: 0x100 bytes at
                // 0x6000 and again at 0x6100 read "x2 at 0x00006000-0x00006200, 512 bytes".
                high = std::max(high, std::uint64_t{*frame.address} + *frame.length);
                bytes += *frame.length;
                // Counts matches only. A CRC that differs has made its step not ok and shows up
                // there.
                compared += steps[i].crcAsWritten.value_or(false) ? 1 : 0;
            }
            const std::size_t count = to - from;
            what = std::string(usbtrace::commandName(first.frame->command)) + " x" + std::to_string(count) + " at " +
                   hex32(low) + "-" + hex32(high) + ", " + std::to_string(bytes) + " bytes -> ";
            if (firstNotOk) {
                what += (notOk == count ? std::string() : std::to_string(count - notOk) + " ok; ") +
                        (notOk == 1 ? std::string("one not ok") : std::to_string(notOk) + " not ok, the first") +
                        " at line " + std::to_string(firstNotOk->line) + ": " + firstNotOk->text;
            } else {
                what += "all ok";
                if (first.frame->command == LoaderCommand::verifyMemory)
                    what += compared == static_cast<int>(count) ? ", every CRC as written"
                            : compared == 0 ? ", CRCs not compared (the bytes written are not in the trace)"
                                            : ", " + std::to_string(compared) + " of the CRCs compared, as written";
            }
            // Without a reply to the last command, its sending is the latest time known for the
            // run.
            const double end = final.replyLine != 0 ? final.replyMs : final.timeMs;
            what += " (" + took(end - first.timeMs) + ")";
        }
        char head[64];
        std::snprintf(head, sizeof head, "    %-15s %10s  ", lines.c_str(), seconds(first.timeMs).c_str());
        return head + what + "\n";
    }

    std::string appearanceLine(const Appearance& a) const
    {
        std::string text = "    " + printable(a.device);
        if (a.arrival) {
            // A device may be recorded with an empty port path.
            if (!a.arrival->portPath.empty())
                text += " on port " + printable(a.arrival->portPath);
            text += ": arrived at " + seconds(a.firstMs) + " (line " + std::to_string(a.arrivalLine) + ")";
        } else {
            text += ": not announced in the trace";
            if (a.inferred)
                text += ", taken for " + probes_[static_cast<std::size_t>(a.probe)].name +
                        " (the one probe away from the bus then)";
            text += "; first seen at " + seconds(a.firstMs) + " (line " + std::to_string(a.firstLine) + ")";
        }
        if (a.goneLine != 0)
            text += "; " + a.goneText + " at " + seconds(a.goneMs) + " (line " + std::to_string(a.goneLine) + ")" +
                    a.goneWhy;
        return text + "\n";
    }

public:
    std::string text(const std::string& name) const
    {
        std::string out;
        // The trace itself.
        const usbtrace::Header* header =
            trace_.lines.empty() ? nullptr : std::get_if<usbtrace::Header>(&trace_.lines.front().record);
        // The least and greatest times, so the span does not depend on the lines being in order of
        // time. Header and image lines carry no time and are passed over.
        std::optional<double> first, final;
        for (const usbtrace::Line& line : trace_.lines) {
            std::optional<double> at;
            if (const auto* device = std::get_if<Device>(&line.record))
                at = device->timeMs;
            else if (const auto* transfer = std::get_if<Transfer>(&line.record))
                at = transfer->timeMs;
            if (at) {
                first = first ? std::min(*first, *at) : *at;
                final = final ? std::max(*final, *at) : *at;
            }
        }
        // The number of the last parsed line, not the count of records, so blank lines before it
        // are included.
        const int lines = trace_.lines.empty() ? 0 : trace_.lines.back().number;
        out += "Trace " + printable(name) + ": " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
        if (first)
            out += ", from " + seconds(*first) + " to " + seconds(*final);
        out += "\n";
        if (header)
            out += "  written by " + printable(header->program.empty() ? "an unnamed program" : header->program) +
                   (header->programVersion.empty() ? "" : " " + printable(header->programVersion)) +
                   ", format version " + std::to_string(header->version) + "\n";
        else
            out += "  no first line: written before traces named their program and recorded the probes\n";
        if (const usbtrace::Image* image = trace_.image())
            out += "  stripped: the bytes of the image with SHA-256 " + image->sha256 + " (" +
                   bytesText(image->size) + ") are left out" +
                   (image_ ? ", the built-in image of " + imageName_
                           : "; not a built-in image, so a verify's CRC is not compared with what was written") +
                   "\n";

        out += "\nProbes\n";
        if (probes_.empty())
            out += "  no arrival in the trace\n";
        for (const Probe& probe : probes_) {
            const Device& d = *probe.identity;
            UsbDeviceInfo info;
            info.vendorId = d.vendorId;
            info.productId = d.productId;
            info.serial = d.serial.value_or("");
            // Null means that no built-in image fits this probe, and the row says so.
            const FirmwareImageEntry* row = findFirmwareImage(info);
            out += "  " + probe.name + ": " + (row ? row->name : "a variant without a built-in image") +
                   ", product id " + std::to_string(d.productId) + ", manufacturer " + quoted(d.manufacturer) +
                   ", product " + quoted(d.product) + "\n";
            // Includes stays that were only inferred, since addAppearance() lists them under the
            // probe too.
            for (const std::size_t index : probe.appearances)
                out += appearanceLine(appearances_[index]);
            if (probe.appearances.size() > 1)
                out += "    re-enumerated " +
                       (probe.appearances.size() == 2 ? std::string("once")
                                                      : std::to_string(probe.appearances.size() - 1) + " times") +
                       "\n";
        }
        bool unknown = false;
        for (const Appearance& a : appearances_)
            if (a.probe < 0) {
                if (!unknown)
                    out += "  devices that no arrival names:\n";
                unknown = true;
                out += appearanceLine(a);
            }

        out += "\nLoader commands\n";
        // Each probe's in order, then those of devices no arrival names.
        std::vector<std::size_t> order;
        // An appearance is either in one probe's list or has no probe, so each index gets into
        // `order` once.
        for (const Probe& probe : probes_)
            order.insert(order.end(), probe.appearances.begin(), probe.appearances.end());
        for (std::size_t i = 0; i < appearances_.size(); ++i)
            if (appearances_[i].probe < 0)
                order.push_back(i);
        bool any = false;
        for (const std::size_t index : order) {
            const Appearance& a = appearances_[index];
            // A stay without steps is listed under Probes but gets no heading here.
            if (a.steps.empty())
                continue;
            any = true;
            out += "  " + who(a) + "\n";
            commandRows(a, out);
        }
        if (!any)
            out += "  none\n";

        out += "\nWhere it failed\n";
        if (problems_.empty())
            out += "  nothing failed\n";
        for (const Problem& p : problems_) {
            char head[64];
            std::snprintf(head, sizeof head, "  line %-9d %10s  ", p.line, seconds(p.timeMs).c_str());
            out += head + p.text;
            if (p.alike)
                out += "; and " + std::to_string(p.alike) + " more like it, up to line " + std::to_string(p.lastLine);
            out += "\n";
        }
        if (last_.line != 0)
            out += "  last: line " + std::to_string(last_.line) + " at " + seconds(last_.timeMs) + ", " +
                   last_.text + "\n";

        // What completed without a row of its own is given as totals, so a reader can account for
        // the lines not shown.
        std::vector<std::string> counted;
        if (vendorRequests_)
            counted.push_back(std::to_string(vendorRequests_) +
                              (vendorRequests_ == 1 ? " vendor request" : " vendor requests"));
        if (otherControls_)
            counted.push_back(std::to_string(otherControls_) +
                              (otherControls_ == 1 ? " standard control request" : " standard control requests"));
        if (idleReads_)
            counted.push_back(std::to_string(idleReads_) + (idleReads_ == 1 ? " idle read" : " idle reads") +
                              " (reads that found nothing)");
        out += "\nNot listed: ";
        for (std::size_t i = 0; i < counted.size(); ++i)
            out += (i ? ", " : "") + counted[i];
        out += counted.empty() ? "nothing\n" : "\n";
        return out;
    }
};

} // namespace

std::string summariseTrace(const usbtrace::Trace& trace, const std::string& name)
{
    // The Summary lives only for this expression, well within the life of the trace it points
    // into.
    return Summary(trace).text(name);
}

} // namespace probestool
