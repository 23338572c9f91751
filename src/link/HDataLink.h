// Abstract data link: a byte stream with time-outs and a purge.
#pragma once

#include "link/HIOInterface.h"

class HDataLink : public HIOInterface {
public:
    // Discards whatever the link holds in either direction; nothing to hold here.
    virtual void purge() {}
    virtual void setTimeouts(int timeoutMs, int timeout2Ms);
    // Virtual call, so an override of setTimeouts governs this too.
    virtual void setTimeout(int ms) { setTimeouts(ms, ms); }
    virtual bool reserved6(int) { return false; }
    virtual bool reserved7() { return false; }
    virtual bool reserved8() { return false; }
    virtual bool reserved9() { return false; }

    int timeout() const { return timeoutMs; }
    int timeout2() const { return timeout2Ms; }

protected:
    // Used by every concrete link for reads and writes alike.
    int timeoutMs = 1000;
    // Set with timeoutMs; no link consults it.
    int timeout2Ms = 1000;
};
