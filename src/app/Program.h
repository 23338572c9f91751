// What the first and a second copy of the program do between start-up and exit.
#pragma once

class QString;
class SingleApplication;
class UpdaterApplication;

// Set to 1, the run ends as soon as the main window has been painted once (smoke runs,
// start-up timing).
inline constexpr const char* exitAfterFirstPaintVariable = "QUORVANE_EXIT_AFTER_FIRST_PAINT";

// How long a second copy waits for the running copy to take its argument.
inline constexpr int handOverTimeoutMs = 5000;

// Makes "Tahoma" 8 point the default of every widget created afterwards.
void setProgramFont();

// Becomes the running copy, shows the main window and runs the event loop until the
// window is closed. Always 0.
int runFirstCopy(UpdaterApplication& app);

// Hands message to the running copy and returns 0 whether it was taken in time or not;
// shows nothing.
int runSecondCopy(SingleApplication& app, const QString& message, int timeoutMs = handOverTimeoutMs);
