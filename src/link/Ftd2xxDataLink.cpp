// Reading de-framed payload from an FTDI chip, and the chip requests every
// FTDI link shares.
#include "link/Ftd2xxDataLink.h"

#include <algorithm>
#include <cstring>

#include "link/FtdiFraming.h"
#include "link/HException.h"
#include "platform/win32.h"

static_assert(Ftd2xxDataLink::rawReadBytes >= 64, "a raw read holds at least one packet");

Ftd2xxDataLink::Ftd2xxDataLink(int portSelector)
    : portChoice(ftdiPortForSelector(portSelector))
{
}

int Ftd2xxDataLink::takeWaiting(std::uint8_t* out, int owed)
{
    const int n = std::min(rxCount, owed);
    std::memcpy(out, rxBuffer.data() + rxNext, static_cast<std::size_t>(n));
    rxNext += n;
    rxCount -= n;
    return n;
}

int Ftd2xxDataLink::read(void* buffer, int length)
{
    if (length <= 0)
        return 0;
    const DWORD started = GetTickCount();
    const DWORD limit = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    int delivered = 0;
    // Belongs to this call: every raw read has finished with it before the call returns.
    std::array<std::uint8_t, rawReadBytes> scratch;
    for (;;) {
        if (rxCount > 0) {
            delivered += takeWaiting(out + delivered, length - delivered);
            if (delivered == length)
                return length;
        }
        const int raw = readRaw(scratch.data(), rawReadBytes);
        if (raw < 0)
            return -1;
        if (raw > 0) {
            rxCount = ftdiDeframe(scratch.data(), std::min(raw, rawReadBytes), packetSize, rxBuffer.data());
            rxNext = 0;
            if (rxCount > 0)
                continue; // payload keeps the call going; the clock is checked only when none came
        }
        if (GetTickCount() - started > limit)
            return delivered;
    }
}

void Ftd2xxDataLink::purge()
{
    if (!vendorRequest(ftdiRequestPurge, ftdiPurgeRx, portChoice.portIndex))
        throw HException("cannot purge RX");
    if (!vendorRequest(ftdiRequestPurge, ftdiPurgeTx, portChoice.portIndex))
        throw HException("cannot purge TX");
    // Only a complete purge discards what is waiting here.
    rxCount = 0;
    rxNext = 0;
}

bool Ftd2xxDataLink::setLatencyTimer(int value)
{
    if (!vendorRequest(ftdiRequestLatencyTimer, value, portChoice.portIndex))
        throw HException("Cannot set latency timer");
    return true;
}

bool Ftd2xxDataLink::setBitMode(int mask, int mode)
{
    if (!vendorRequest(ftdiRequestBitMode, ((mode & 0xFF) << 8) | (mask & 0xFF), portChoice.portIndex))
        throw HException("cannot set bit mode");
    return true;
}
