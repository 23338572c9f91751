// Dispatch with failure reporting, the "Error" box, and the program's name and icon
// for the desktop.
#include "app/UpdaterApplication.h"

#include <QDirIterator>
#include <QIcon>
#include <QMessageBox>

#include "BuildConstants.h"
#include "link/HException.h"
#include "page/FailureEvent.h"

namespace {

UpdaterApplication::ErrorSink& errorSink()
{
    static UpdaterApplication::ErrorSink sink;
    return sink;
}

} // namespace

UpdaterApplication::UpdaterApplication(const QString& key, int& argc, char** argv)
    : SingleApplication(key, argc, argv)
{
    // The desktop matches the window to the installed desktop entry by these: on X11
    // through WM_CLASS, which Qt takes from the application name, on Wayland through
    // the desktop file name.
    setApplicationName(buildconstants::windowProgramName);
    setApplicationVersion(buildconstants::programVersion);
    setDesktopFileName(buildconstants::applicationId);
    setWindowIcon(programIcon());
}

QIcon UpdaterApplication::programIcon()
{
    // The sizes rendered from the icon's SVG at build time (packaging/icon), carried as
    // resources so that a program run from the build tree shows it too. They sit in a
    // static library, so the linker keeps them only when they are named here.
    Q_INIT_RESOURCE(quorvane_icon);
    QIcon icon;
    QDirIterator sizes(":/icons", QDir::Files, QDirIterator::Subdirectories);
    while (sizes.hasNext())
        icon.addFile(sizes.next());
    return icon;
}

bool UpdaterApplication::notify(QObject* receiver, QEvent* event)
{
    if (event->type() == FailureEvent::eventType() && receiver == this) {
        reportError(QString::fromLatin1(static_cast<FailureEvent*>(event)->message()));
        return true;
    }
    try {
        return SingleApplication::notify(receiver, event);
    } catch (const HException& e) {
        // The box waits until this dispatch has unwound: while it is open the poll goes
        // on and may delete the very widget that received the event.
        const QString message = QString::fromLatin1(e.message());
        QMetaObject::invokeMethod(this, [message] { reportError(message); }, Qt::QueuedConnection);
        return true;
    }
}

void UpdaterApplication::reportError(const QString& message)
{
    if (errorSink()) {
        errorSink()(message);
        return;
    }
    // What QMessageBox::critical shows, but as plain text: a message that carries a
    // device's words is shown as it is, never read as markup.
    QMessageBox box(QMessageBox::Critical, "Error", message, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void UpdaterApplication::setErrorSink(ErrorSink sink)
{
    errorSink() = std::move(sink);
}
