// Abstract FTDI-chip link: the chip operations on top of an ordinary data link.
#pragma once

#include <string>

#include "link/HDataLink.h"

class Ftd2xxDataLinkInterface : public HDataLink {
public:
    // True on success; failure throws HException.
    virtual bool setBitMode(int mask, int mode) = 0;
    virtual std::string infoText() = 0;
    // One transfer attempt: the raw bytes (status bytes included) or -1.
    virtual int readRaw(void* buffer, int length) = 0;
    // True on success, false after the attempts are spent. Never throws.
    virtual bool vendorRequest(int request, int value, int index) = 0;
};
