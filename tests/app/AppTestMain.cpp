// Runs the shell's tests inside the program's own application object, off screen.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/Program.h"
#include "app/UpdaterApplication.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // The program's own key, in a runtime directory of this process alone: the lock file
    // and the socket live there, so the tests never meet a running program or each other,
    // and copies of the program that a test starts meet this process.
    QTemporaryDir runtimeDirectory;
    if (!runtimeDirectory.isValid())
        return 1;
    qputenv("XDG_RUNTIME_DIR", runtimeDirectory.path().toLocal8Bit());
    UpdaterApplication app(UpdaterApplication::instanceKey, argc, argv);
    setProgramFont();
    return RUN_ALL_TESTS();
}
