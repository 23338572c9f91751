// Process entry: hand over to a running copy, or show the main window and run.

#include "app/DeviceBackend.h"
#include "app/Program.h"
#include "app/UpdaterApplication.h"

int main(int argc, char** argv)
{
    UpdaterApplication app(UpdaterApplication::instanceKey, argc, argv);
    if (app.isRunning())
        return runSecondCopy(app, argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
    installDeviceBackend();
    return runFirstCopy(app);
}
