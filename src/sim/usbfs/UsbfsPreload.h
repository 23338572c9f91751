// Setting up a program (a test or a benchmark) to host a usbfs server: umockdev's
// preload library, and file modes that hold for root too.
#pragma once

namespace sim::usbfs {

// Whether umockdev's preload library is loaded into this process.
bool preloadActive();

// Makes sure the process runs under umockdev's preload: when it does not, runs the
// program again as a child with LD_PRELOAD naming it, and before it the library that
// lets the processes on one testbed each hear its uevents (after the sanitizer runtime, where
// the program carries one), a temporary folder of its own for the testbed and a runtime
// directory (XDG_RUNTIME_DIR) inside it, removes that folder however the child ends, and ends as the child did. Returns only under the
// preload. Call it first in main, with main's arguments.
void runUnderPreload(int argc, char** argv);

// Drops the override of file modes from this thread's effective capabilities (and so
// from the threads it starts later), so that a device node of mode 0000 refuses root
// as it refuses a user. Call it early in main, before any thread starts. Changes
// nothing for a process without those capabilities.
void honourFileModes();

} // namespace sim::usbfs
