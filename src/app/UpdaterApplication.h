// The program's application object: single instance under its key, and the place where
// a failure escaping a slot is shown to the user instead of ending the program.
#pragma once

#include <functional>

#include "app/SingleApplication.h"

class QIcon;

class UpdaterApplication : public SingleApplication {
    Q_OBJECT

public:
    static constexpr const char* instanceKey = "Quorvane Update";

    // Also names the program to the desktop and gives its windows the program's icon.
    UpdaterApplication(const QString& key, int& argc, char** argv);

    // The program's icon, the same as the installed one.
    static QIcon programIcon();

    // Qt does not let exceptions travel through its event loop: catch them where each
    // event is dispatched and report them as soon as that dispatch is over. Slots that
    // may fail post a FailureEvent instead of throwing through Qt; it is reported here.
    bool notify(QObject* receiver, QEvent* event) override;

    // The "Error" box: modal, no parent, the message exactly as carried.
    static void reportError(const QString& message);

    // Replaces the box (tests record the text instead of waiting for a click).
    using ErrorSink = std::function<void(const QString&)>;
    static void setErrorSink(ErrorSink sink);
};
