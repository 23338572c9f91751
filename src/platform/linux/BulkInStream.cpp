// Reassembling a bulk IN pipe's byte stream.
#include "platform/linux/BulkInStream.h"

#include <algorithm>

namespace usbhost {

std::size_t BulkInStream::fetchFor(std::size_t length) const
{
    if (!bytes_.empty() || length == 0)
        return 0;
    // Rounds up to whole packets: with 64-byte packets, a read of 100 bytes asks for (100 + 63) /
    // 64 * 64 = 128. The constructor raises a packet size of 0 to 1, so the division is defined.
    return (length + packetSize_ - 1) / packetSize_ * packetSize_;
}

void BulkInStream::arrived(const std::vector<std::uint8_t>& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> BulkInStream::take(std::size_t length)
{
    const auto count = static_cast<std::ptrdiff_t>(std::min(length, bytes_.size()));
    std::vector<std::uint8_t> front(bytes_.begin(), bytes_.begin() + count);
    bytes_.erase(bytes_.begin(), bytes_.begin() + count);
    return front;
}

} // namespace usbhost
