// The console on POSIX systems: isatty and TIOCGWINSZ, and a signal handler that only
// counts and writes one byte to a self-pipe, so a wait can wake on it.
#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace console {

namespace {

std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
int wakeRead = -1;
int wakeWrite = -1;

// The signals that ask to stop: whichever of them come, they count together.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStopSignal(int)
{
    // Only async-signal-safe calls here: an atomic add, write(2) and sigaction(2). Every
    // stop signal is blocked while this runs (see catchStopRequests): requests are
    // counted one at a time whichever signals they are, and one that comes during the
    // second's handling meets the default action once it returns.
    const int savedErrno = errno;
    const int count = requests.fetch_add(1) + 1;
    // From the second request on, the next one of any kind ends the program at once:
    // every stop signal gets its default action back, not only the one just handled.
    if (count >= 2) {
        struct sigaction original = {};
        original.sa_handler = SIG_DFL;
        sigemptyset(&original.sa_mask);
        for (int stop : stopSignals)
            sigaction(stop, &original, nullptr);
    }
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

void drainWakePipe()
{
    char bytes[64];
    while (read(wakeRead, bytes, sizeof bytes) > 0) {
    }
}

} // namespace

int outputColumns()
{
    if (!isatty(STDOUT_FILENO))
        return 0;
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0 && value < 10000)
            return static_cast<int>(value);
    }
    return 80;
}

void catchStopRequests()
{
    int fds[2];
    if (wakeRead < 0 && pipe(fds) == 0) {
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // One at a time: a different stop signal arriving during the handler waits for it,
    // and so meets the default action the second request leaves.
    sigemptyset(&action.sa_mask);
    for (int signal : stopSignals)
        sigaddset(&action.sa_mask, signal);
    // Calls in progress carry on (SA_RESTART); poll() is never restarted, and the
    // self-pipe wakes it anyway.
    action.sa_flags = SA_RESTART;
    // A hang-up is the user going away, not a crash: like SIGTERM, the probe in hand
    // finishes rather than being cut off mid-write.
    for (int signal : stopSignals)
        sigaction(signal, &action, nullptr);
    // A closed pipe makes a write fail with EPIPE instead of ending the process, which
    // would leave the probe without firmware after its erase.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int stopRequests()
{
    return requests.load();
}

bool waitForStopRequest(int milliseconds)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (stopRequests() == 0) {
        const auto left = duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (wakeRead < 0) {
            usleep(static_cast<useconds_t>(left < 100 ? left : 100) * 1000u);
            continue;
        }
        pollfd wake = {wakeRead, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left)) > 0)
            drainWakePipe();
    }
    return true;
}

int coordinatorRequests()
{
    static int received = 0;
    static bool ended = false;
    while (!ended) {
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) <= 0)
            break;
        char bytes[64];
        const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0)
            received += static_cast<int>(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            ended = true;
    }
    return ended && received == 0 ? 1 : received;
}

bool enableCursorMovement()
{
    return true;
}

void finishedWork() {}

} // namespace console
