// Recognising loader command frames in a trace.
#include "trace/LoaderFrames.h"

#include <algorithm>
#include <cstdio>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"

namespace usbtrace {

namespace {

// Decides both the size parseLoaderFrame expects and whether it reads an address and length, so
// the two can't disagree.
bool isRangeCommand(LoaderCommand command)
{
    return command == LoaderCommand::eraseMemory || command == LoaderCommand::writeMemory ||
           command == LoaderCommand::verifyMemory;
}

// The cast alone checks nothing; only a byte equal to a listed enumerator comes back as a command,
// any other gives nullopt.
std::optional<LoaderCommand> commandOf(std::uint8_t code)
{
    switch (static_cast<LoaderCommand>(code)) {
    case LoaderCommand::connect:
    case LoaderCommand::disconnect:
    case LoaderCommand::writeMemory:
    case LoaderCommand::eraseMemory:
    case LoaderCommand::verifyMemory:
    case LoaderCommand::getInfo:
        return static_cast<LoaderCommand>(code);
    }
    return std::nullopt;
}

} // namespace

std::optional<LoaderFrame> parseLoaderFrame(const std::uint8_t* bytes, std::size_t size)
{
    // Must come first: the code byte and the guard after it are read with no further bounds check,
    // so the short frame size has to cover both.
    if (bytes == nullptr || size < static_cast<std::size_t>(loaderShortFrameSize))
        return std::nullopt;
    const std::optional<LoaderCommand> command = commandOf(bytes[0]);
    if (!command || !std::equal(buildconstants::commandGuard.begin(), buildconstants::commandGuard.end(), bytes + 1))
        return std::nullopt;
    // The size must match exactly: a connect frame with trailing bytes is refused, as is a write
    // memory frame without its range.
    const std::size_t expected = isRangeCommand(*command) ? loaderRangeFrameSize : loaderShortFrameSize;
    if (size != expected)
        return std::nullopt;
    LoaderFrame frame;
    frame.command = *command;
    if (isRangeCommand(*command)) {
        // Little-endian fields at bytes 5 to 8 and 9 to 12: 00 10 00 08 reads as 0x08001000.
        frame.address = le::get32(bytes + 5);
        frame.length = le::get32(bytes + 9);
    }
    return frame;
}

const char* commandName(LoaderCommand command)
{
    switch (command) {
    case LoaderCommand::connect: return "connect";
    case LoaderCommand::disconnect: return "disconnect";
    case LoaderCommand::writeMemory: return "write memory";
    case LoaderCommand::eraseMemory: return "erase memory";
    case LoaderCommand::verifyMemory: return "verify memory";
    case LoaderCommand::getInfo: return "get info";
    }
    return "unknown command";
}

std::string describe(const LoaderFrame& frame)
{
    std::string text = commandName(frame.command);
    // Tests presence, not value, so address 0 is still printed; a parsed short frame has neither
    // field and yields the bare name.
    if (frame.address && frame.length) {
        // The longest text is 32 characters plus the terminator, with a ten-digit length.
        char range[64];
        std::snprintf(range, sizeof range, " at 0x%08x, %u bytes", static_cast<unsigned>(*frame.address),
                      static_cast<unsigned>(*frame.length));
        text += range;
    }
    return text;
}

int replySize(LoaderCommand command)
{
    switch (command) {
    case LoaderCommand::getInfo: return loaderInfoReplySize;
    case LoaderCommand::verifyMemory: return loaderVerifyReplySize;
    case LoaderCommand::connect:
    case LoaderCommand::disconnect:
    case LoaderCommand::writeMemory:
    case LoaderCommand::eraseMemory:
        return loaderStatusReplySize;
    }
    // Reached only by a value outside the enumerators, which is given the status reply's size.
    return loaderStatusReplySize;
}

} // namespace usbtrace
