// Process entry: answer --help/--version, hand over to a running copy, or show the
// main window and run.

#include <iostream>

#include "app/CommandLine.h"
#include "app/DeviceBackend.h"
#include "app/Program.h"
#include "app/UpdaterApplication.h"

int main(int argc, char** argv)
{
    // Before the application object: these need no display and never reach a running copy.
    if (const std::optional<int> exitCode = answerInformationOption(argc, argv, std::cout))
        return *exitCode;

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
    installDeviceBackend();
    return runFirstCopy(app);
}
