// An emulated event: auto- or manual-reset, set by completing requests or SetEvent.
#pragma once

#include "platform/emulated/HandleTable.h"

namespace emu {

class EventObject : public HandleObject {
public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool manualReset() const { return manualReset_; }
    bool signalled() const { return signalled_; }
    void set() { signalled_ = true; }
    void reset() { signalled_ = false; }
    // A successful wait consumes an auto-reset event.
    void consume()
    {
        if (!manualReset_)
            signalled_ = false;
    }

    // Sets the event behind a handle if it is still open; a closed one is ignored.
    static void setByHandle(HANDLE handle);
    static void resetByHandle(HANDLE handle);

private:
    bool manualReset_;
    bool signalled_;
};

} // namespace emu
