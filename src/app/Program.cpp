// The first copy's life: font, main window, event loop, failures shown as they come.
#include "app/Program.h"

#include <QFont>
#include <memory>

#include "app/Updater.h"
#include "app/UpdaterApplication.h"
#include "link/HException.h"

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
