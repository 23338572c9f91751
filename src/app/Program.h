// What the first copy of the program does between start-up and exit.
#pragma once

class UpdaterApplication;

// Set to 1, the run ends as soon as the main window has been painted once (smoke runs,
// start-up timing).
inline constexpr const char* exitAfterFirstPaintVariable = "QUORVANE_EXIT_AFTER_FIRST_PAINT";

// Becomes the running copy, shows the main window and runs the event loop until the
// window is closed. Always 0.
int runFirstCopy(UpdaterApplication& app);
