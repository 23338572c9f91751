// What the first copy of the program does between start-up and exit.
#pragma once

class UpdaterApplication;

// Becomes the running copy, shows the main window and runs the event loop until the
// window is closed. Always 0.
int runFirstCopy(UpdaterApplication& app);
