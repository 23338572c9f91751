// Dispatch with failure reporting, and the "Error" box.
#include "app/UpdaterApplication.h"

#include <QMessageBox>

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
