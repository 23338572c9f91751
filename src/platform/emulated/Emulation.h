// What tests and the program's start-up may ask of the emulated platform itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

#include "platform/emulated/DeviceProvider.h"

namespace emu {

// Handles currently open (events, device files, device information sets). Tests use
// it to prove that nothing stays open.
std::size_t openHandleCount();
// Closes every open handle (a test fixture starting afresh).
void closeAllHandles();

// Makes CreateEventA fail: after `succeedFirst` more successful creations, the next
// `failCount` calls return null (failCount -1: every call). failEventCreation(0, 0) clears.
void failEventCreation(int succeedFirst, int failCount);

// Runs action once, at the start of the next cancellation (CancelIoEx, CancelIo),
// before the cancel takes hold: the moment a device finishes a request just as the
// host gives up waiting for it. An empty action clears.
void beforeNextCancel(std::function<void()> action);

// SetupAPI failures at one member index of every interface walk: the enumeration
// fails with enumerationError; the detail size query reports detailSize bytes; the
// detail call with a buffer fails with detailError (after filling in what it could).
// ERROR_SUCCESS / nullopt: no fault.
struct InterfaceFault {
    DWORD enumerationError = ERROR_SUCCESS;
    std::optional<DWORD> detailSize;
    DWORD detailError = ERROR_SUCCESS;
};
// Replaces the faults, keyed by member index; an empty map clears them.
void setInterfaceFaults(std::map<DWORD, InterfaceFault> byMemberIndex);

// The device file behind an open handle, for transports built on top of a file
// handle (e.g. WinUSB initialised on a handle from CreateFileA). Null when the handle
// is not an open device file.
DeviceFile* deviceFileOf(HANDLE handle);

} // namespace emu
