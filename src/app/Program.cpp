// The copies' lives: the first shows the window and reports failures, a second hands over.
#include "app/Program.h"

#include <QFont>
#include <memory>

#include "app/QuitAfterFirstPaint.h"
#include "app/TerminationRequests.h"
#include "app/Updater.h"
#include "app/UpdaterApplication.h"
#include "link/HException.h"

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
    std::unique_ptr<TerminationRequests> terminationRequests; // goes before the window
    try {
        updater = std::make_unique<Updater>();
        theUpdater = updater.get();
        app.setMainWidget(updater.get());
        if (qEnvironmentVariable(exitAfterFirstPaintVariable) == "1")
            updater->installEventFilter(new QuitAfterFirstPaint(updater.get()));
        terminationRequests = std::make_unique<TerminationRequests>(*updater);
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
