// The simulated boot loader: frame parsing, the six commands, replies on the clock.
#include "sim/BootLoader.h"

#include <algorithm>

#include "BuildConstants.h"
#include "firmware/FirmwareImageHeader.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "platform/emulated/Clock.h"

namespace sim {

namespace {

// Parses the host's byte stream into commands, applies them to the flash and queues each answer
// after a modelled delay. Received bytes drive a loop that alternates between taking a frame and
// gathering a write's data. A command takes effect at once, and only its reply waits on the clock.
// Erase, write and verify succeed only in loader mode after a successful connect. A reset moves
// the epoch on, which voids the replies still scheduled.
constexpr std::uint8_t statusOk = 0x01;
constexpr std::uint8_t statusFailed = 0x00;
constexpr std::uint8_t statusBusy = 0xFF;

// Works on any raw byte; 0 marks a code that starts no frame, which takeFrame() uses to skip it.
int frameSize(std::uint8_t code)
{
    switch (static_cast<LoaderCommand>(code)) {
    case LoaderCommand::connect:
    case LoaderCommand::disconnect:
    case LoaderCommand::getInfo: return loaderShortFrameSize;
    case LoaderCommand::writeMemory:
    case LoaderCommand::eraseMemory:
    case LoaderCommand::verifyMemory: return loaderRangeFrameSize;
    }
    return 0;
}

// The first byte of a reply is the complement of the command code, so code 0x01 is answered with
// tag 0xFE.
std::uint8_t tagOf(std::uint8_t code)
{
    return static_cast<std::uint8_t>(0xFF - code);
}

} // namespace

BootLoader::BootLoader(Flash& flash, std::uint32_t loadAddress, const Timing& timing, Faults& faults,
                       emu::Clock& clock)
    : flash_(flash), loadAddress_(loadAddress), timing_(timing), faults_(faults), clock_(clock)
{
}

void BootLoader::receive(const std::uint8_t* data, std::size_t size)
{
    input_.insert(input_.end(), data, data + size);
    process();
}

void BootLoader::process()
{
    for (;;) {
        // A write's data must be taken before any frame parsing, or its bytes would be read as
        // commands. For a 100-byte write arriving as 64 and then 41 bytes, the first call stores
        // 64 and returns; the second takes 36, executes the write and leaves 5 bytes for
        // takeFrame().
        if (collecting_) {
            const std::size_t missing = pendingWrite_.length - writeData_.size();
            const std::size_t take = std::min(missing, input_.size());
            writeData_.insert(writeData_.end(), input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(take));
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(take));
            if (writeData_.size() < pendingWrite_.length)
                return;
            collecting_ = false;
            execute(pendingWrite_, writeData_);
            writeData_.clear();
            continue;
        }
        if (!takeFrame())
            return;
    }
}

// Takes one frame off the input, or one byte that cannot start a valid frame. A real
// loader resynchronises this way: an unknown code or a frame without the command
// guard is dropped byte by byte, unanswered, so a stray byte costs no good frame.
bool BootLoader::takeFrame()
{
    if (input_.empty())
        return false;
    const std::uint8_t code = input_.front();
    const int size = frameSize(code);
    if (size == 0) {
        input_.pop_front();
        ++ignoredBytes_;
        return true;
    }
    // Nothing is consumed until the whole frame is there, so a frame split over several receive()
    // calls is parsed again from its first byte.
    if (input_.size() < static_cast<std::size_t>(size))
        return false;
    std::array<std::uint8_t, loaderRangeFrameSize> frame{};
    std::copy_n(input_.begin(), size, frame.begin());
    if (!std::equal(buildconstants::commandGuard.begin(), buildconstants::commandGuard.end(), frame.begin() + 1)) {
        input_.pop_front();
        ++ignoredBytes_;
        return true;
    }
    input_.erase(input_.begin(), input_.begin() + size);

    CommandRecord command;
    command.code = code;
    command.atNanos = clock_.now();
    // Only range frames carry operands: the address at offset 5 and the length at offset 9, both
    // little-endian. Short frames leave both at 0.
    if (size == loaderRangeFrameSize) {
        command.address = le::get32(frame.data() + 5);
        command.length = le::get32(frame.data() + 9);
    }
    log_.push_back(command);
    // The command is logged before the hook is asked, so a refused one still shows in
    // commandLog(). It gets no reply, and a refused write does not start collecting data.
    if (hooks_.commandArrived && !hooks_.commandArrived(command))
        return true;
    if (static_cast<LoaderCommand>(code) == LoaderCommand::writeMemory) {
        // Passing no data makes the size check in execute() fail, so an oversized write is
        // answered with a failed status and nothing is buffered.
        if (command.length > maxWriteLength) {
            execute(command, {});
        } else {
            // A zero-length write also goes this way: the next pass of process() finds nothing
            // missing and executes it without further input.
            collecting_ = true;
            pendingWrite_ = command;
            writeData_.clear();
            writeData_.reserve(command.length);
        }
        return true;
    }
    execute(command, {});
    return true;
}

void BootLoader::execute(const CommandRecord& command, const std::vector<std::uint8_t>& data)
{
    // Returning before the switch means a silent probe changes neither its flash nor its session,
    // though the command was logged and its bytes consumed.
    if (faults_.silent)
        return;
    const std::uint8_t tag = tagOf(command.code);
    // An unset fault is an empty optional, which equals no code.
    const bool failed = faults_.statusZeroCommand == command.code;
    // Memory commands need the loader itself, with a session open.
    const bool session = mode() == Mode::loader && connected_ && !failed;
    const bool inRange = flash_.contains(command.address, command.length);
    std::int64_t work = 0;
    std::vector<std::uint8_t> reply;

    switch (static_cast<LoaderCommand>(command.code)) {
    case LoaderCommand::connect: {
        // A forced failure takes precedence over busy. In application mode the host gets busy and
        // no session opens; mode() may check the whole image here if it is still undecided.
        const bool busy = !failed && (mode() == Mode::application || faults_.busyForever);
        if (!busy && !failed)
            connected_ = true;
        respond(command.code, {tag, failed ? statusFailed : busy ? statusBusy : statusOk}, 0, busy);
        return;
    }
    case LoaderCommand::disconnect:
        if (!failed)
            connected_ = false;
        reply = {tag, failed ? statusFailed : statusOk};
        break;
    case LoaderCommand::eraseMemory: {
        const bool ok = session && inRange;
        // The flash changes now, while the time for it is charged to the reply. If erase() returns
        // 3 and eraseSectorUs is 500, the work is 1,500,000 ns.
        if (ok)
            work = static_cast<std::int64_t>(flash_.erase(command.address, command.length)) * timing_.eraseSectorUs * 1000;
        reply = {tag, ok ? statusOk : statusFailed};
        break;
    }
    case LoaderCommand::writeMemory: {
        // The order of the conditions matters: program() runs only once session, range and data
        // size have passed, so a refused write never reaches the flash.
        const bool ok = session && inRange && data.size() == command.length &&
                        flash_.program(command.address, data.data(), command.length);
        if (ok)
            work = nanosFor(command.length, timing_.programBytesPerSecond);
        reply = {tag, ok ? statusOk : statusFailed};
        break;
    }
    case LoaderCommand::verifyMemory: {
        const bool ok = session && inRange;
        std::uint32_t crc = 0;
        if (ok) {
            const std::vector<std::uint8_t> bytes = flash_.read(command.address, command.length);
            crc = loaderCrc32(bytes.data(), command.length);
            work = nanosFor(command.length, timing_.verifyBytesPerSecond);
        }
        // Refused verifies count too. With the fault set to 2, only the second verify since
        // restartFaultCounts() is hit. The status stays as it was, and the XOR with a non-zero
        // constant guarantees a different CRC.
        ++verifyCount_;
        if (faults_.crcMismatchOnVerify == -1 || faults_.crcMismatchOnVerify == verifyCount_)
            crc ^= 0x5A5A5A5Au;
        reply = {tag, ok ? statusOk : statusFailed, 0, 0, 0, 0};
        le::put32(reply.data() + 2, crc);
        break;
    }
    case LoaderCommand::getInfo: {
        const auto info = infoReply();
        reply.assign(info.begin(), info.end());
        // Get-info has no status byte, so a forced failure clears the word at offset 9, where
        // infoReply() puts the result of imageValid().
        if (failed)
            le::put32(reply.data() + 9, 0);
        break;
    }
    }
    respond(command.code, std::move(reply), work, false);
}

void BootLoader::respond(std::uint8_t code, std::vector<std::uint8_t> reply, std::int64_t workNanos, bool busy)
{
    // Flipping one bit is enough to break the match: tag 0xFE becomes 0xEE.
    if (faults_.wrongTagCommand == code && !reply.empty())
        reply[0] = static_cast<std::uint8_t>(reply[0] ^ 0x10);
    const std::int64_t cost = timing_.commandLatencyUs * 1000 + workNanos +
                              nanosFor(reply.size(), timing_.usbBytesPerSecond);
    // Replies queue behind one another, so a later command cannot overtake an earlier one. With
    // busyUntil_ at 5000, the clock at 3000 and a cost of 2000, the reply is due at 7000, not
    // 5000.
    busyUntil_ = std::max(busyUntil_, clock_.now()) + cost;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t epoch = epoch_;
    clock_.schedule(busyUntil_, [this, alive, epoch, code, busy, reply = std::move(reply)]() mutable {
        // The alive test must come first, because epoch_ belongs to a loader that may already be
        // destroyed.
        if (alive.expired() || epoch != epoch_)
            return;
        // The fault is looked up at delivery, not when the command ran, and it clears itself after
        // one reply. A limit of 0 empties the reply, so outputReady is not called.
        if (faults_.shortReplyBytes && (!faults_.shortReplyCommand || *faults_.shortReplyCommand == code)) {
            reply.resize(std::min(reply.size(), static_cast<std::size_t>(*faults_.shortReplyBytes)));
            faults_.shortReplyBytes.reset();
        }
        output_.insert(output_.end(), reply.begin(), reply.end());
        if (hooks_.outputReady && !reply.empty())
            hooks_.outputReady();
        if (busy && hooks_.busyReplied && !alive.expired() && epoch == epoch_)
            hooks_.busyReplied(++busyReplies_);
    });
}

std::int64_t BootLoader::nanosFor(std::uint64_t bytes, std::int64_t bytesPerSecond) const
{
    // A rate of zero or less means the transfer costs no time.
    if (bytesPerSecond <= 0)
        return 0;
    // Multiplying first keeps the precision: 64 bytes at 1,000,000 per second give 64,000 ns. A
    // 32-bit length times a billion still fits in 64 bits.
    return static_cast<std::int64_t>(bytes * 1'000'000'000ull / static_cast<std::uint64_t>(bytesPerSecond));
}

// What does not fit stays queued in order for the next call; an empty queue gives 0.
std::size_t BootLoader::takeReply(std::uint8_t* out, std::size_t maxBytes)
{
    const std::size_t count = std::min(maxBytes, output_.size());
    std::copy_n(output_.begin(), count, out);
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::vector<std::uint8_t> BootLoader::takeAll()
{
    std::vector<std::uint8_t> bytes(output_.begin(), output_.end());
    output_.clear();
    return bytes;
}

// Skips the clock and busyUntil_, so these bytes come out ahead of replies still scheduled.
void BootLoader::inject(const std::vector<std::uint8_t>& bytes)
{
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    if (hooks_.outputReady && !bytes.empty())
        hooks_.outputReady();
}

// The flash, the mode, the command log and the verify count survive. pendingWrite_ can stay, as it
// is read only while collecting_ is set.
void BootLoader::reset()
{
    ++epoch_;
    input_.clear();
    output_.clear();
    collecting_ = false;
    writeData_.clear();
    connected_ = false;
    busyReplies_ = 0;
    busyUntil_ = 0;
}

BootLoader::Mode BootLoader::mode() const
{
    // The answer is cached, so later changes to the flash do not alter the mode until powerUp()
    // clears it or setMode() replaces it.
    if (!mode_)
        mode_ = imageValid() ? Mode::application : Mode::loader;
    return *mode_;
}

bool BootLoader::imageValid() const
{
    // This must come before the pointer arithmetic below, which relies on the load address lying
    // inside the flash.
    if (!flash_.contains(loadAddress_, firmwareBasicHeaderLength))
        return false;
    // Checked where it lies: the image is most of the flash.
    const std::uint8_t* image = flash_.bytes().data() + (loadAddress_ - flash_.base());
    const auto header = decodeFirmwareImageHeader(image, firmwareBasicHeaderLength);
    if (!header || header->magic != firmwareImageMagic ||
        (header->headerLength != firmwareBasicHeaderLength && header->headerLength != firmwareExtendedHeaderLength))
        return false;
    // Summed in 64 bits because the header's lengths are arbitrary: 0x10000 plus 0xFFFFFFF0 would
    // wrap to 0xFFF0 in 32 bits and pass the bound.
    const std::uint64_t end = std::uint64_t{loadAddress_} + header->headerLength + header->payloadLength;
    if (end > std::uint64_t{flash_.base()} + flash_.size())
        return false;
    // The CRC covers the payload only, not the header that holds it.
    return loaderCrc32(image + header->headerLength, header->payloadLength) == header->payloadCrc;
}

std::array<std::uint8_t, loaderInfoReplySize> BootLoader::infoReply() const
{
    std::array<std::uint8_t, loaderInfoReplySize> reply{};
    reply[0] = tagOf(static_cast<std::uint8_t>(LoaderCommand::getInfo));
    le::put16(reply.data() + 1, loaderVersionMajor);
    le::put16(reply.data() + 3, loaderVersionMinor);
    le::put32(reply.data() + 5, flash_.size());
    const std::vector<std::uint8_t> bytes = flash_.read(loadAddress_, firmwareBasicHeaderLength);
    const auto header = decodeFirmwareImageHeader(bytes.data(), bytes.size());
    // Without a decodable header the reply still carries the tag, the loader version and the flash
    // size, with zeros after them.
    if (!header)
        return reply;
    le::put32(reply.data() + 9, imageValid() ? 1 : 0);
    // The magic is reported even when it is wrong; the fields after it are filled only when it
    // matches.
    le::put32(reply.data() + 13, header->magic);
    if (header->magic != firmwareImageMagic)
        return reply;
    // The words the updater carries without reading: where the image lies and its checks.
    le::put32(reply.data() + 17, header->headerLength);
    le::put32(reply.data() + 21, header->payloadLength);
    le::put32(reply.data() + 25, header->payloadCrc);
    le::put32(reply.data() + 29, loadAddress_);
    le::put16(reply.data() + 33, header->versionMajor);
    le::put16(reply.data() + 37, header->versionMinor);
    // The reply has room for the first 36 bytes of the 40-byte build text.
    std::copy_n(header->versionText.begin(), loaderInfoReplySize - 41, reply.begin() + 41);
    return reply;
}

// Goes through the encoded reply and the protocol's own parser, so the result is what that parser
// makes of the bytes sent.
LoaderInfo BootLoader::info() const
{
    const auto reply = infoReply();
    std::uint8_t bytes[loaderInfoReplySize];
    std::copy(reply.begin(), reply.end(), bytes);
    return parseLoaderInfoReply(bytes);
}

} // namespace sim
