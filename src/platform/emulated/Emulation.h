// What tests and the program's start-up may ask of the emulated platform itself.
#pragma once

#include <cstddef>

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

// The device file behind an open handle, for transports built on top of a file
// handle (e.g. WinUSB initialised on a handle from CreateFileA). Null when the handle
// is not an open device file.
DeviceFile* deviceFileOf(HANDLE handle);

} // namespace emu
