// Loader commands: frames out, fixed-size tagged replies back.
#include "loader/LoaderProtocol.h"

#include <cstring>

#include "BuildConstants.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/Delay.h"
#include "loader/LittleEndian.h"

namespace {

// Speaks the loader's commands over an HDataLink: a frame is built, sent whole, and answered by a
// reply of fixed size whose first byte is a tag derived from the command. Short frames carry only
// the command and guard bytes; range frames add an address and a length. Failures surface as
// HException, except that a CRC mismatch in loaderVerifyMemory is returned as false. Each exchange
// must finish before the next starts, because replies are matched by their order on the link.
struct Frame {
    std::uint8_t bytes[loaderRangeFrameSize];
    int size;
};

// The guard goes straight after the command byte; a short frame of 5 bytes leaves 4 for it.
Frame shortFrame(LoaderCommand command)
{
    Frame frame{};
    frame.bytes[0] = static_cast<std::uint8_t>(command);
    std::memcpy(frame.bytes + 1, buildconstants::commandGuard.data(), buildconstants::commandGuard.size());
    frame.size = loaderShortFrameSize;
    return frame;
}

// Extends a short frame: the address fills bytes 5 to 8 and the length bytes 9 to 12, both
// little-endian, which makes 13 bytes.
Frame rangeFrame(LoaderCommand command, std::uint32_t address, std::uint32_t length)
{
    Frame frame = shortFrame(command);
    le::put32(frame.bytes + 5, address);
    le::put32(frame.bytes + 9, length);
    frame.size = loaderRangeFrameSize;
    return frame;
}

void send(HDataLink* link, const Frame& frame)
{
    linkWriteExact(link, frame.bytes, frame.size);
}

// Reads a two-byte tag/status reply and applies the usual checks.
void expectStatusReply(HDataLink* link, LoaderCommand command, const char* tagFailure,
                       const char* statusFailure)
{
    std::uint8_t reply[loaderStatusReplySize];
    linkReadExact(link, reply, sizeof reply);
    // The tag is 0xFF minus the command code, so an erase (5) must be answered with 0xFA.
    if (reply[0] != loaderReplyTag(command))
        throw HException(tagFailure);
    // Only status 0x00 is a failure here; the busy value 0xFF gets special treatment in
    // loaderConnect alone.
    if (reply[1] == loaderStatusFailed)
        throw HException(statusFailure);
}

} // namespace

bool LoaderInfo::firmwarePresent() const
{
    return imageStatus == 1 && imageMagic == 0xCAFEF00Du;
}

LoaderInfo parseLoaderInfoReply(const std::uint8_t (&reply)[loaderInfoReplySize])
{
    LoaderInfo info;
    info.loaderMajor = le::get16(reply + 1);
    info.loaderMinor = le::get16(reply + 3);
    info.reservedWord = le::get32(reply + 5);
    info.imageStatus = le::get32(reply + 9);
    info.imageMagic = le::get32(reply + 13);
    // The four words sit at offsets 17, 21, 25 and 29, so the firmware version starts at 33.
    for (std::size_t i = 0; i < info.imageWords.size(); ++i)
        info.imageWords[i] = le::get32(reply + 17 + 4 * i);
    info.firmwareMajor = le::get16(reply + 33);
    info.firmwareMinor = le::get16(reply + 37);
    // Bytes 41-76 give the first 36 bytes of the text; the last 4 stay zero.
    std::memcpy(info.firmwareDescription.data(), reply + 41, loaderInfoReplySize - 41);
    return info;
}

void linkWriteExact(HDataLink* link, const void* buffer, int count)
{
    // A partial write throws just like a failed one; nothing is resumed, so the caller cannot tell
    // how much went out.
    if (link->write(buffer, count) != count)
        throw HException("write timed out");
}

void linkReadExact(HDataLink* link, void* buffer, int count)
{
    if (link->read(buffer, count) != count)
        throw HException("hardware error: target JTAG adapter data link read timed out");
}

// Purges first so that stale bytes are not taken for the connect reply. Without expectReply it
// returns once the frame is out and leaves any answer unread.
void loaderConnect(HDataLink* link, bool expectReply)
{
    const Frame frame = shortFrame(LoaderCommand::connect);
    link->purge();
    send(link, frame);
    if (!expectReply)
        return;
    int busyReplies = 0;
    for (;;) {
        std::uint8_t reply[loaderStatusReplySize];
        linkReadExact(link, reply, sizeof reply);
        if (reply[0] != loaderReplyTag(LoaderCommand::connect))
            throw HException("connect failed, unexpected tag returned");
        if (reply[1] == loaderStatusFailed)
            throw HException("connect failed");
        if (reply[1] != loaderStatusBusy)
            return;
        // The tenth busy reply gives up, so at most ten frames are sent with nine pauses of 1000
        // ms between them.
        if (++busyReplies >= loaderConnectAttempts)
            throw HException("connect failed");
        preciseDelay(loaderBusyPauseMs);
        // Cleared again so that the next read sees the answer to the new frame, not leftovers from
        // the last one.
        link->purge();
        send(link, frame);
    }
}

void loaderDisconnect(HDataLink* link)
{
    send(link, shortFrame(LoaderCommand::disconnect));
    std::uint8_t reply[loaderStatusReplySize];
    linkReadExact(link, reply, sizeof reply);
    // Purged before the reply is judged, so a bad reply leaves a clean link too.
    link->purge();
    if (reply[0] != loaderReplyTag(LoaderCommand::disconnect))
        throw HException("disconnect failed, unexpected tag returned");
    if (reply[1] == loaderStatusFailed)
        throw HException("disconnect failed");
}

void loaderGetInfo(HDataLink* link, LoaderInfo& info)
{
    send(link, shortFrame(LoaderCommand::getInfo));
    std::uint8_t reply[loaderInfoReplySize];
    linkReadExact(link, reply, sizeof reply);
    if (reply[0] != loaderReplyTag(LoaderCommand::getInfo))
        throw HException("get loader info failed, unexpected tag returned");
    // Assigned only after the tag matched, so a throw leaves the caller's info as it was.
    info = parseLoaderInfoReply(reply);
}

void loaderEraseMemory(HDataLink* link, std::uint32_t address, std::uint32_t length)
{
    send(link, rangeFrame(LoaderCommand::eraseMemory, address, length));
    expectStatusReply(link, LoaderCommand::eraseMemory, "memory erase failed, unexpected tag returned",
                      "memory erase failed");
}

// The data follows its range frame with no reply in between; one status reply answers both. The
// length must fit an int, since the link counts in int.
void loaderWriteMemory(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data)
{
    send(link, rangeFrame(LoaderCommand::writeMemory, address, length));
    linkWriteExact(link, data, static_cast<int>(length));
    expectStatusReply(link, LoaderCommand::writeMemory, "memory write failed, unexpected tag returned",
                      "memory write failed");
}

bool loaderVerifyMemory(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* data)
{
    send(link, rangeFrame(LoaderCommand::verifyMemory, address, length));
    const std::uint32_t expected = loaderCrc32(data, length);
    std::uint8_t reply[loaderVerifyReplySize];
    linkReadExact(link, reply, sizeof reply);
    // The probe's CRC is the little-endian word in bytes 2 to 5 of the reply.
    return le::get32(reply + 2) == expected;
}
