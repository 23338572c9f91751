// The window beside a console installation of the same probe, over the real libusb-1.0
// against a probe served as a usbfs node: the probe restarts into its loader and is
// reopened by the console tool while the window polls, and the window leaves it alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>
#include <thread>

#include "../platform/linux/RealProbesFixture.h"
#include "app/Updater.h"
#include "page/PageHost.h"
#include "page/UpdaterWidget.h"
#include "platform/ProbeLock.h"
#include "sim/usbfs/UsbfsPreload.h"

namespace {

using realusb::RealProbes;
using realusb::RunningTool;

class WindowBesideConsole : public RealProbes {
protected:
    ~WindowBesideConsole() override
    {
        updater.reset();
        theUpdater = nullptr;
    }

    void startWindow()
    {
        updater = std::make_unique<Updater>();
        theUpdater = updater.get();
        updater->findChild<QTimer*>("pollTimer")->stop(); // the test ticks
    }
    void poll() { QMetaObject::invokeMethod(updater.get(), "poll"); }
    QString status() const { return updater->findChild<QLabel*>("statusLabel")->text(); }
    UpdaterWidget* page() const
    {
        return qobject_cast<UpdaterWidget*>(updater->findChild<QStackedWidget*>("pageStack")->currentWidget());
    }

    std::unique_ptr<Updater> updater;
};

TEST_F(WindowBesideConsole, AConsoleInstallIntoARestartingProbeCompletesWhileTheWindowShowsItBusy)
{
    sim::ProbeSpec granite = usbfstest::spec(16, "0412ABCD", sim::Firmware::older);
    granite.timing.programBytesPerSecond = 400'000; // a second of writing
    const auto port = server.plug(granite);

    RunningTool console({"install", "0412ABCD"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!probelock::ProbeLock::holder("0412ABCD") && console.running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(probelock::ProbeLock::holder("0412ABCD").has_value()) << "the console tool holds the probe";

    startWindow();
    int busyTicks = 0;
    while (console.running() && std::chrono::steady_clock::now() < limit) {
        const bool held = probelock::ProbeLock::holder("0412ABCD").has_value();
        poll();
        QCoreApplication::processEvents();
        // The console tool lets go a moment before its process ends; only while it
        // holds the probe must the window keep off it.
        if (held && probelock::ProbeLock::holder("0412ABCD").has_value()) {
            EXPECT_EQ(page(), nullptr) << "the window opened a probe being installed";
        }
        busyTicks += status() == "The attached Quorvane is being updated by another program." ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const realusb::ToolRun installed = console.finish();
    EXPECT_EQ(installed.code, 0) << installed.out << installed.err;
    EXPECT_GT(busyTicks, 0);

    const FirmwareImageEntry& row = *findFirmwareImage(only());
    EXPECT_EQ(flash(port, row), usbfstest::Bytes(row.image, row.image + row.imageSize));
    if (page() == nullptr)
        poll();
    ASSERT_NE(page(), nullptr) << status().toStdString();
    EXPECT_EQ(status(), "Device ready.");
    updater.reset();
    expectNothingHeld();
}

} // namespace

int main(int argc, char** argv)
{
    sim::usbfs::runUnderPreload(argc, argv);
    sim::usbfs::honourFileModes();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
