// The first copy's life: font, main window, event loop, failures shown as they come.
#include "app/Program.h"

#include <QEvent>
#include <QFont>
#include <memory>

#include "app/Updater.h"
#include "app/UpdaterApplication.h"
#include "link/HException.h"

namespace {

// Ends the run once the main window has been painted for the first time: for smoke
// runs of an installed program and for timing its start-up.
class QuitAfterFirstPaint : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued, so that this paint (the child widgets' included) completes first.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                                      Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

int runFirstCopy(UpdaterApplication& app)
{
    app.initialize(true);
    QApplication::setFont(QFont("Tahoma", 8));
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);

    std::unique_ptr<Updater> updater;
    try {
        updater = std::make_unique<Updater>();
        theUpdater = updater.get();
        app.setMainWidget(updater.get());
        if (qEnvironmentVariable(exitAfterFirstPaintVariable) == "1")
            updater->installEventFilter(new QuitAfterFirstPaint(updater.get()));
        updater->show();
    } catch (const HException& e) {
        UpdaterApplication::reportError(QString::fromLatin1(e.message()));
    }
    // Failures are caught where events are dispatched; this catch is for any that an
    // event loop of a platform lets through all the same.
    for (;;) {
        try {
            QApplication::exec();
            break;
        } catch (const HException& e) {
            UpdaterApplication::reportError(QString::fromLatin1(e.message()));
        }
    }
    return 0;
}
