// Process entry: answer --help/--version, hand over to a running copy, or show the
// main window and run.

#include <iostream>

#include "BuildConstants.h"
#include "app/CommandLine.h"
#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "backend/DeviceBackend.h"

int main(int argc, char** argv)
{
    // Before the application object: these need no display and never reach a running copy.
    if (const std::optional<int> exitCode = answerInformationOption(argc, argv, std::cout))
        return *exitCode;

    UpdaterApplication app(UpdaterApplication::instanceKey, argc, argv);
    if (app.isRunning())
        return runSecondCopy(app, argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
    // Ends before the application object, after the window: the device layer's devices
    // end here, in their own order, not in the exit handlers.
    const DeviceBackend backend(buildconstants::windowProgramName);
    return runFirstCopy(app);
}
