// Runs the window's Windows tests inside the program's own application object, on the
// display Wine draws to (the tests' Xvfb with its window manager).
#include <gtest/gtest.h>

#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "backend/DeviceBackend.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    UpdaterApplication app(UpdaterApplication::instanceKey, argc, argv);
    setProgramFont();
    const DeviceBackend backend("test_window");
    return RUN_ALL_TESTS();
}
