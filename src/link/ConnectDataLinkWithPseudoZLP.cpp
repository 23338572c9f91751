// The pseudo zero-length-packet wrapper.
#include "link/ConnectDataLinkWithPseudoZLP.h"

namespace {
constexpr unsigned char padByte = 0xFF;
}

ConnectDataLinkWithPseudoZLP::ConnectDataLinkWithPseudoZLP(UsbQuorvaneDataLink* wrapped)
    : inner(wrapped)
{
    setTimeouts(1000, 1000);
}

ConnectDataLinkWithPseudoZLP::~ConnectDataLinkWithPseudoZLP()
{
    delete inner;
}

int ConnectDataLinkWithPseudoZLP::read(void* buffer, int length)
{
    // After a 128-byte write, 128 & 0x3F is 0 and a pad is due; after 100 bytes it is 36 and none
    // is.
    if (padDue() && padBeforeRead)
        inner->write(&padByte, 1); // a throw leaves lastWriteLength as it was
    // 1 is not a multiple of 64, so further reads send no second pad until another write makes one
    // due.
    lastWriteLength = 1;
    return inner->read(buffer, length);
}

int ConnectDataLinkWithPseudoZLP::readRaw(void* buffer, int length)
{
    if (padDue())
        inner->writeRaw(&padByte, 1);
    lastWriteLength = 1;
    return inner->readRaw(buffer, length);
}

int ConnectDataLinkWithPseudoZLP::write(const void* buffer, int length)
{
    const int sent = inner->write(buffer, length);
    // Records the requested length, not the count sent, and only once the inner write has returned
    // without throwing.
    lastWriteLength = length;
    return sent;
}

int ConnectDataLinkWithPseudoZLP::writeRaw(const void* buffer, int length)
{
    const int sent = inner->writeRaw(buffer, length);
    lastWriteLength = length;
    return sent;
}

void ConnectDataLinkWithPseudoZLP::reset()
{
    inner->reset();
}
