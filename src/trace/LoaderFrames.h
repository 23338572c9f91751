// The loader's command frames as a trace shows them: which command a transfer to the
// probe carried, and how long its reply is, so that a divergence or a summary can say
// "write memory at 0x08004000, 8192 bytes" rather than only "13 bytes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "loader/LoaderProtocol.h"

namespace usbtrace {

struct LoaderFrame {
    LoaderCommand command = LoaderCommand::connect;
    // Range commands (erase, write, verify) only.
    std::optional<std::uint32_t> address;
    std::optional<std::uint32_t> length;
};

// The frame the bytes are, exactly (5 bytes, or 13 for a range command, with the
// build's command guard); nothing for anything else, such as a write's data.
std::optional<LoaderFrame> parseLoaderFrame(const std::uint8_t* bytes, std::size_t size);

// "connect", "get info", "write memory" ...
const char* commandName(LoaderCommand command);
// "write memory at 0x08004000, 8192 bytes"
std::string describe(const LoaderFrame& frame);
// The bytes the loader answers the command with.
int replySize(LoaderCommand command);

} // namespace usbtrace
