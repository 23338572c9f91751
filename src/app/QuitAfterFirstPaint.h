// Ends the run once the window it watches has been painted for the first time: for
// smoke runs of an installed program and for timing start-up. The start-up benchmark's
// bare window ends through the same filter, so both processes end alike.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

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
