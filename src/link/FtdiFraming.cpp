// Per-packet removal of the FTDI chip's status bytes.
#include "link/FtdiFraming.h"

#include <algorithm>
#include <cstring>

int ftdiDeframe(const std::uint8_t* raw, int rawLength, int packetSize, std::uint8_t* payload)
{
    // A packet size of zero would also keep the loop below from advancing.
    if (packetSize <= ftdiStatusBytes)
        return 0;
    int copied = 0;
    // With 64-byte packets, 130 raw bytes split into 64, 64 and 2, giving 62 + 62 + 0 = 124
    // payload bytes.
    for (int start = 0; start < rawLength; start += packetSize) {
        const int packet = std::min(packetSize, rawLength - start);
        const int data = packet - ftdiStatusBytes;
        if (data <= 0)
            continue;
        std::memcpy(payload + copied, raw + start + ftdiStatusBytes, static_cast<std::size_t>(data));
        copied += data;
    }
    return copied;
}
