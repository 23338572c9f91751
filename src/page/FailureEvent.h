// A failure that left a slot, carried to the application object as an event.
#pragma once

#include <QEvent>
#include <functional>
#include <string>

// Qt's own frames between a slot and the event loop are not all built to be unwound
// by an exception: guards they hold would never be released. So a slot's HException
// is caught at the connection and travels on as this event, to be reported once the
// dispatch that raised it has returned.
class FailureEvent : public QEvent {
public:
    explicit FailureEvent(std::string message);

    static QEvent::Type eventType();
    const std::string& message() const { return message_; }

    // Runs slot; an HException it throws is posted to the application as a FailureEvent.
    static void runReporting(const std::function<void()>& slot);

private:
    std::string message_;
};
