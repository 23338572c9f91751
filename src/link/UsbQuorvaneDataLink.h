// Abstract USB link to a probe: raw single-attempt transfers and extra IN pipes.
#pragma once

#include "link/HDataLink.h"

class UsbQuorvaneDataLink : public HDataLink {
public:
    virtual int readEndpoint(int /*endpoint*/, void* /*buffer*/, int /*length*/) { return 0; }
    virtual int reserved11(int, int, int) { return 0; }
    // One transfer attempt; failure is a negative result, never an exception.
    virtual int readRaw(void* buffer, int length) = 0;
    virtual int writeRaw(const void* buffer, int length) = 0;
    virtual void reset() = 0;
    virtual int readAuxiliary(void* /*buffer*/, int /*length*/) { return 0; }
};
