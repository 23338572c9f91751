// Process entry: hand over to a running copy, or show the main window and run.

#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "platform/DeviceBackend.h"

int main(int argc, char** argv)
{
    // Tests run their own copies under a key of their own, so they never meet a real one.
    QString key = qEnvironmentVariable("QUORVANE_INSTANCE_KEY");
    if (key.isEmpty())
        key = UpdaterApplication::instanceKey;
    UpdaterApplication app(key, argc, argv);
    if (app.isRunning()) {
        const QString message = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
        app.sendMessage(message, 5000);
        return 0;
    }
    installDeviceBackend("quorvane-update");
    return runFirstCopy(app);
}
