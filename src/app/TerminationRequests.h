// Requests from outside to end the program reach the window as a close request, which it
// answers as it answers its title bar's close button: at once when it is idle; during an
// installation with the notice, closing once the installation is over. Ended by a
// signal's default action instead, the window would leave a probe half-written.
//
// On Linux these are SIGTERM (the session ending, a service manager, kill), SIGHUP (the
// terminal that started it going away) and SIGINT (Ctrl+C there). Windows tells a
// program of the GUI subsystem as window messages, which Qt already turns into close
// events, so there this does nothing.
#pragma once

#include <memory>

class QWidget;

class TerminationRequests {
public:
    // Takes the signals over for as long as it lives; the window must outlive it.
    explicit TerminationRequests(QWidget& window);
    ~TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};
