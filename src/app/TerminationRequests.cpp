// The signals are turned into a byte on a socket pair (the one thing a handler may safely
// do), which the event loop reads like any other event source: the close is then made in
// the GUI thread, between events, as a close request from the window system would be.
#include "app/TerminationRequests.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

struct TerminationRequests::State {};

TerminationRequests::TerminationRequests(QWidget& /*window*/) {}

TerminationRequests::~TerminationRequests() = default;

#else

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> requestSignals{SIGTERM, SIGHUP, SIGINT};

// Set before the handlers are installed and cleared after they are gone.
volatile std::sig_atomic_t writeEnd = -1;

extern "C" void onTerminationRequest(int /*signal*/)
{
    const int saved = errno;
    const char byte = 1;
    // A full socket already holds a request; one more changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = saved;
}

} // namespace

struct TerminationRequests::State {
    std::array<int, 2> ends{-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, requestSignals.size()> previous{};
    bool installed = false;
};

TerminationRequests::TerminationRequests(QWidget& window) : state_(std::make_unique<State>())
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, state_->ends.data()) != 0) {
        // The signals then keep their default action, as before this existed.
        std::cerr << "quorvane-update: cannot watch for termination requests: " << std::strerror(errno) << "\n";
        return;
    }
    const int readEnd = state_->ends[0];
    state_->notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated,
                     [readEnd, target = QPointer<QWidget>(&window)] {
                         char bytes[64];
                         while (::read(readEnd, bytes, sizeof bytes) > 0) {
                         }
                         if (target)
                             target->close();
                     });
    writeEnd = state_->ends[1];
    struct sigaction action {};
    action.sa_handler = onTerminationRequest;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < requestSignals.size(); ++i)
        ::sigaction(requestSignals[i], &action, &state_->previous[i]);
    state_->installed = true;
}

TerminationRequests::~TerminationRequests()
{
    if (state_->installed)
        for (std::size_t i = 0; i < requestSignals.size(); ++i)
            ::sigaction(requestSignals[i], &state_->previous[i], nullptr);
    writeEnd = -1;
    state_->notifier.reset();
    for (const int end : state_->ends)
        if (end >= 0)
            ::close(end);
}

#endif
