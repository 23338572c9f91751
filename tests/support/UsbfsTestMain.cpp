// main() of the suites that run the real libusb-1.0 against probes served as usbfs
// nodes: under umockdev's preload, with file modes that hold for root too.
#include <gtest/gtest.h>

#include "sim/usbfs/UsbfsPreload.h"

int main(int argc, char** argv)
{
    sim::usbfs::runUnderPreload(argc, argv);
    sim::usbfs::honourFileModes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
