// The simulated FTDI chip.
#include "sim/FtdiChip.h"

#include <algorithm>

#include "sim/BootLoader.h"

namespace sim {

bool FtdiChip::vendorRequest(std::uint32_t request, std::uint32_t value, std::uint32_t index, BootLoader& loader)
{
    if (index != portIndex)
        return false;
    switch (request) {
    case reset:
        // Bytes from the host go on to the probe at once here, so purgeFromHost finds
        // nothing waiting to drop.
        if (value == resetChip || value == purgeToHost)
            loader.purgeOutput();
        return value <= purgeToHost;
    case setLatencyTimer:
        if ((value & 0xFF) == 0)
            return false;
        latencyMs_ = static_cast<int>(value & 0xFF);
        return true;
    case setBitMode:
        bitMask_ = static_cast<std::uint8_t>(value & 0xFF);
        bitMode_ = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        return true;
    default:
        // Baud rate, flow control and the like: accepted, meaningless here.
        return true;
    }
}

std::vector<std::uint8_t> FtdiChip::frame(BootLoader& loader, std::size_t maxBytes) const
{
    std::vector<std::uint8_t> out;
    if (maxBytes < 2)
        return out;
    do {
        const std::size_t room = std::min(packetSize, maxBytes - out.size()) - 2;
        out.push_back(modemStatus);
        out.push_back(lineStatus);
        const std::size_t start = out.size();
        out.resize(start + room);
        out.resize(start + loader.takeReply(out.data() + start, room));
        // A short packet ends the transfer.
        if (out.size() - start < packetSize - 2)
            break;
    } while (loader.available() > 0 && maxBytes - out.size() > 2);
    return out;
}

} // namespace sim
