// The copies' lives: the first shows the window and reports failures, a second hands over.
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

void setProgramFont()
{
    QApplication::setFont(QFont("Tahoma", 8));
}

int runFirstCopy(UpdaterApplication& app)
{
    app.initialize(true);
    setProgramFont();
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

int runSecondCopy(SingleApplication& app, const QString& message, int timeoutMs)
{
    // A running copy that is stuck or gone is no reason to fail: the user started this
    // copy only to bring the window forward.
    app.sendMessage(message, timeoutMs);
    return 0;
}
