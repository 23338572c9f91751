// Wraps a USB link and sends a 0xFF pad byte before a read that follows a write
// whose length was a multiple of 64, so the far side can see where it ended.
#pragma once

#include "link/UsbQuorvaneDataLink.h"

class ConnectDataLinkWithPseudoZLP : public UsbQuorvaneDataLink {
public:
    // Takes ownership of inner (which may be null).
    explicit ConnectDataLinkWithPseudoZLP(UsbQuorvaneDataLink* inner);
    ~ConnectDataLinkWithPseudoZLP() override;

    int read(void* buffer, int length) override;
    int write(const void* buffer, int length) override;
    int readRaw(void* buffer, int length) override;
    int writeRaw(const void* buffer, int length) override;
    void reset() override;

    UsbQuorvaneDataLink* innerLink() const { return inner; }

private:
    bool padDue() const { return (lastWriteLength & 0x3F) == 0; }

    UsbQuorvaneDataLink* inner;
    int lastWriteLength = 1;
    bool padBeforeRead = true;
};
