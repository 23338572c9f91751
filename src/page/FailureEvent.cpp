// Posting a slot's failure to the application object.
#include "page/FailureEvent.h"

#include <QCoreApplication>

#include "link/HException.h"

// Turns an HException thrown by a slot into an event queued for the application object; other
// exceptions pass through.
FailureEvent::FailureEvent(std::string message) : QEvent(eventType()), message_(std::move(message)) {}

QEvent::Type FailureEvent::eventType()
{
    // Registered once, on first use, so every event shares one type.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void FailureEvent::runReporting(const std::function<void()>& slot)
{
    try {
        slot();
    } catch (const HException& e) {
        // The event queue owns the event from here and deletes it after delivery.
        QCoreApplication::postEvent(QCoreApplication::instance(), new FailureEvent(e.message()));
    }
}
