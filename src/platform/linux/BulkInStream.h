// The byte stream a bulk IN pipe reads as under the maker's driver, reassembled from
// the packets of whatever transfers fetched them: a read takes the bytes already
// received first and fetches more only when none are waiting; what a transfer brought
// beyond the read that asked for it waits for the next read. No libusb here, so a
// fuzzer can drive it alone with any packet boundaries and read sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbhost {

class BulkInStream {
public:
    explicit BulkInStream(std::uint16_t packetSize) : packetSize_(packetSize == 0 ? 1 : packetSize) {}

    // What a read of `length` bytes needs: 0 when the stream answers it at once (bytes
    // are waiting, or nothing was asked); otherwise the length of the bulk IN transfer to
    // submit: whole packets covering `length`, so that a packet longer than what is
    // missing is not babble.
    std::size_t fetchFor(std::size_t length) const;

    // The bytes a finished transfer moved join the stream, whatever its status, so a
    // cancelled or stalled read loses none of a reply. (Babble's bytes are not offered.)
    void arrived(const std::vector<std::uint8_t>& bytes);

    // Up to `length` bytes off the front of the stream.
    std::vector<std::uint8_t> take(std::size_t length);

    // The pipe closed: what was received and not read is dropped.
    void clear() { bytes_.clear(); }
    std::size_t waiting() const { return bytes_.size(); }

private:
    std::size_t packetSize_;
    std::vector<std::uint8_t> bytes_;
};

} // namespace usbhost
