// Renders the main window off screen in its main states, one PNG per state, against
// simulated probes on the virtual clock. Usage: quorvane-screenshots [output-dir]
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

#include "app/Updater.h"
#include "page/PageHost.h"
#include "page/UpdaterWidget.h"
#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "sim/UsbBus.h"

namespace {

// One object takes all the pictures in turn. shoot() builds a new bus and window each time, while
// written_ tells it whether the action already called save() itself.
class Shooter {
public:
    explicit Shooter(QString directory) : directory_(std::move(directory)) {}

    // A fresh bus set up by `arrange`, a fresh window, `act` on it, then the picture.
    bool shoot(const char* name, const std::function<void(sim::UsbBus&)>& arrange,
               const std::function<void(Updater&)>& act = {})
    {
        emu::Clock::instance().clearEvents();
        sim::UsbBus bus;
        // The provider now points at a local bus, so the previous one has to be put back before
        // this function returns.
        emu::DeviceProvider* previous = emu::setDeviceProvider(&bus);
        arrange(bus);
        bool saved = false;
        {
            // Lives in an inner block so that the window is destroyed while its bus is still the
            // provider.
            Updater window;
            theUpdater = &window;
            // With the timer stopped, it can't poll at a moment of its own; an action that needs a
            // poll calls poll(). The window must have a timer of this name, as the result is used
            // unchecked.
            window.findChild<QTimer*>("pollTimer")->stop();
            window.show();
            // Left over from an earlier shot, a true here would make shoot() skip its own save.
            written_ = false;
            if (act)
                act(window);
            // An action may have taken the picture itself, at the moment that matters.
            saved = written_ || save(window, name);
        }
        emu::setDeviceProvider(previous);
        return saved;
    }

    bool save(QWidget& window, const char* name)
    {
        // Lets pending layout and paint events run before the grab.
        QCoreApplication::processEvents();
        const QString path = QDir(directory_).filePath(QString(name) + ".png");
        const bool ok = window.grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
        // After a failed save inside an action this stays false, so shoot() tries again once the
        // action is over.
        written_ = ok;
        return ok;
    }

private:
    QString directory_;
    bool written_ = false;
};

void poll(Updater& window)
{
    // Found by name at run time: renaming the method still compiles, but the call then does
    // nothing.
    QMetaObject::invokeMethod(&window, "poll");
}

// Null when the page on show is not an UpdaterWidget.
UpdaterWidget* pageOf(Updater& window)
{
    return qobject_cast<UpdaterWidget*>(window.findChild<QStackedWidget*>("pageStack")->currentWidget());
}

void install(Updater& window)
{
    if (UpdaterWidget* page = pageOf(window))
        QMetaObject::invokeMethod(page, "updateFirmware");
}

sim::ProbeSpec probe(std::uint16_t productId, const char* serial, sim::Firmware firmware)
{
    sim::ProbeSpec spec;
    spec.productId = productId;
    spec.serial = serial;
    spec.firmware = firmware;
    return spec;
}

} // namespace

int main(int argc, char** argv)
{
    // Must precede the QApplication, which picks its platform plugin on construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont("Tahoma", 8));
    emu::Clock::instance().useVirtualTime();
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("screenshots");
    QDir().mkpath(directory);
    Shooter shooter(directory);
    bool ok = true;

    // &= does not short-circuit, so a failed picture doesn't keep the later ones from being taken.
    ok &= shooter.shoot("no-probe", [](sim::UsbBus&) {});
    ok &= shooter.shoot("several-probes", [](sim::UsbBus& bus) {
        bus.plug(probe(16, "0412ABCD", sim::Firmware::builtIn));
        bus.plug(probe(6, "06001234", sim::Firmware::older));
    });
    ok &= shooter.shoot("unsupported-probe", [](sim::UsbBus& bus) { bus.plug(probe(9, "09000001", sim::Firmware::none)); });
    ok &= shooter.shoot("device-ready", [](sim::UsbBus& bus) { bus.plug(probe(16, "0412ABCD", sim::Firmware::older)); });
    ok &= shooter.shoot(
        "installing", [](sim::UsbBus& bus) { bus.plug(probe(16, "0412ABCD", sim::Firmware::older)); },
        [&](Updater& window) {
            UpdaterWidget* page = pageOf(window);
            if (!page)
                return;
            // Half way through writing the image.
            bool downloading = false;
            bool taken = false;
            QObject::connect(page, &UpdaterWidget::progress, &window,
                             [&, total = 0](int step, int steps, const char* taskdesc, const char*) mutable {
                                 if (taskdesc)
                                     downloading = QByteArray(taskdesc).startsWith("Downloading");
                                 // A step count of -1 keeps the last total. With 200 announced,
                                 // step 99 is passed over and step 100 takes the picture.
                                 if (steps != -1)
                                     total = steps;
                                 if (downloading && !taken && step >= total / 2) {
                                     // Set before save(), whose event processing could deliver
                                     // more progress and re-enter this handler.
                                     taken = true;
                                     shooter.save(window, "installing");
                                 }
                             });
            install(window);
        });
    ok &= shooter.shoot(
        "installed", [](sim::UsbBus& bus) { bus.plug(probe(16, "0412ABCD", sim::Firmware::older)); },
        [](Updater& window) {
            install(window);
            // Polled by hand, since shoot() stopped the timer.
            poll(window);
            poll(window);
        });
    return ok ? 0 : 1;
}
