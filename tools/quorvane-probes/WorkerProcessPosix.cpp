// Workers on POSIX systems: posix_spawn of /proc/self/exe with two pipes, in a process
// group of its own so that the terminal's signals go to the coordinator alone.
#include "WorkerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/HException.h"

extern char** environ;

struct WorkerProcess::Impl {
    pid_t pid = -1;
    int input = -1;   // the worker's standard input, our writing end
    int output = -1;  // the worker's standard output, our reading end
    bool reaped = false;
    std::string buffer;
};

namespace {

std::string ownProgram()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw HException(std::string("cannot find this program to start a worker: ") + std::strerror(errno));
    return std::string(path, static_cast<std::size_t>(n));
}

// How long a worker whose output has ended may take to exit before it is ended.
constexpr int endGraceMs = 10'000;

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

WorkerProcess::WorkerProcess(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>())
{
    std::vector<std::string> words{ownProgram()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int toWorker[2], fromWorker[2];
    if (pipe2(toWorker, O_CLOEXEC) != 0)
        throw HException(std::string("cannot start a worker: ") + std::strerror(errno));
    if (pipe2(fromWorker, O_CLOEXEC) != 0) {
        const int error = errno;
        close(toWorker[0]);
        close(toWorker[1]);
        throw HException(std::string("cannot start a worker: ") + std::strerror(error));
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, toWorker[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, fromWorker[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else: descriptors this process was given (a pipe's end, a fifo, a socket)
    // must not be kept open by workers after the coordinator has gone.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own: Ctrl+C and a hang-up reach the coordinator only.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A worker's transfer trace goes to a file of its own beside the coordinator's.
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVANE_USB_TRACE_WORKER=", 26) != 0)
            environment.push_back(*e);
    std::string traceWorker = "QUORVANE_USB_TRACE_WORKER=1";
    environment.push_back(traceWorker.data());
    environment.push_back(nullptr);
    const int failed = posix_spawn(&impl_->pid, argv[0], &files, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    close(toWorker[0]);
    close(fromWorker[1]);
    impl_->input = toWorker[1];
    impl_->output = fromWorker[0];
    if (failed != 0) {
        closeFd(impl_->input);
        closeFd(impl_->output);
        throw HException(std::string("cannot start a worker: ") + std::strerror(failed));
    }
}

WorkerProcess::~WorkerProcess()
{
    closeFd(impl_->input);
    closeFd(impl_->output);
    if (!impl_->reaped)
        waitpid(impl_->pid, nullptr, WNOHANG);
}

bool WorkerProcess::readLine(std::string& line)
{
    for (;;) {
        const std::size_t end = impl_->buffer.find('\n');
        if (end != std::string::npos) {
            line = impl_->buffer.substr(0, end);
            impl_->buffer.erase(0, end + 1);
            return true;
        }
        char bytes[4096];
        const ssize_t n = impl_->output >= 0 ? read(impl_->output, bytes, sizeof bytes) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A last line without its end is still a line.
            if (impl_->buffer.empty())
                return false;
            line.swap(impl_->buffer);
            impl_->buffer.clear();
            return true;
        }
        impl_->buffer.append(bytes, static_cast<std::size_t>(n));
    }
}

void WorkerProcess::requestStop()
{
    if (impl_->input < 0)
        return;
    const char byte = 's';
    // A worker that has gone makes this fail (EPIPE; SIGPIPE is ignored while stops are
    // caught); then there is nobody left to tell.
    if (write(impl_->input, &byte, 1) != 1 && errno != EINTR)
        closeFd(impl_->input);
}

void WorkerProcess::end()
{
    // Its group is its own: whatever it started goes with it. A stopped worker is ended
    // too, SIGKILL needs no cooperation.
    if (impl_->pid > 0 && !impl_->reaped)
        kill(-impl_->pid, SIGKILL);
}

std::string WorkerProcess::wait()
{
    // Its output has ended: a worker that goes on without it is ended after a grace.
    int status = 0;
    bool ended = false;
    for (int waited = 0;; waited += 10) {
        const pid_t done = waitpid(impl_->pid, &status, WNOHANG);
        if (done == impl_->pid)
            break;
        if (done < 0 && errno != EINTR)
            return std::string("could not be waited for: ") + std::strerror(errno);
        if (!ended && waited >= endGraceMs) {
            end();
            ended = true;
        }
        usleep(10'000);
    }
    impl_->reaped = true;
    closeFd(impl_->input);
    if (WIFEXITED(status))
        return WEXITSTATUS(status) <= 1 ? std::string() : "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(status);
}
