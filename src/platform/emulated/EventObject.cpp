// Emulated events and the kernel32 calls on them.
#include "platform/emulated/EventObject.h"

#include "platform/emulated/Clock.h"
#include "platform/emulated/Emulation.h"

namespace emu {

namespace {
int eventSuccessesBeforeFailure = 0;
int eventFailuresLeft = 0;

bool nextEventCreationFails()
{
    if (eventFailuresLeft == 0)
        return false;
    if (eventSuccessesBeforeFailure > 0) {
        --eventSuccessesBeforeFailure;
        return false;
    }
    if (eventFailuresLeft > 0)
        --eventFailuresLeft;
    return true;
}
} // namespace

void failEventCreation(int succeedFirst, int failCount)
{
    eventSuccessesBeforeFailure = succeedFirst;
    eventFailuresLeft = failCount;
}

void EventObject::setByHandle(HANDLE handle)
{
    if (auto event = HandleTable::instance().find<EventObject>(handle))
        event->set();
}

void EventObject::resetByHandle(HANDLE handle)
{
    if (auto event = HandleTable::instance().find<EventObject>(handle))
        event->reset();
}

} // namespace emu

using emu::EventObject;
using emu::HandleTable;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    if (name != nullptr) {
        // Named events would be shared between processes; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (emu::nextEventCreationFails()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HandleTable::instance().insert(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE handle)
{
    auto event = HandleTable::instance().find<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle)
{
    auto event = HandleTable::instance().find<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // Hold the event: a device reaction during the wait may close its handle.
    std::shared_ptr<EventObject> event = HandleTable::instance().find<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto& clock = emu::Clock::instance();
    const auto signalled = [&event] { return event->signalled(); };
    // An infinite wait that nothing ends would hang the real system; here it gives up
    // after the clock's stand-in for "never" and is reported, so a test fails instead.
    const emu::Clock::Nanos span = milliseconds == INFINITE
                                       ? emu::Clock::neverNanos
                                       : static_cast<emu::Clock::Nanos>(milliseconds) * emu::Clock::nanosPerMilli;
    if (!clock.runUntil(clock.now() + span, signalled)) {
        if (milliseconds == INFINITE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        return WAIT_TIMEOUT;
    }
    event->consume();
    return WAIT_OBJECT_0;
}
