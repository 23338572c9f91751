// Re-executing under umockdev's preload, and giving up the override of file modes.
#include "sim/usbfs/UsbfsPreload.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <ftw.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim::usbfs {

namespace {

constexpr const char* preloadLibrary = "libumockdev-preload.so.0";
// Ours, before umockdev's: several processes on one testbed each hear its uevents.
constexpr const char* ueventsLibrary = QUORVANE_USBFS_UEVENTS_LIBRARY;
// Set on the re-executed program, so that a preload that will not load cannot loop.
constexpr const char* reexecMarker = "QUORVANE_USBFS_REEXEC";

// The path of a shared library mapped into this process whose file name contains name.
std::string mappedLibrary(const char* name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(name, path) != std::string::npos)
            return line.substr(path);
    }
    return {};
}

pid_t runningChild = 0;

void passOn(int which)
{
    if (runningChild > 0)
        kill(runningChild, which);
}

void removeTree(const char* folder)
{
    nftw(
        folder, [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

} // namespace

bool preloadActive()
{
    return !mappedLibrary("libumockdev-preload").empty();
}

void runUnderPreload(int, char** argv)
{
    const bool ueventsLoaded = !mappedLibrary("libquorvane_usbfs_uevents").empty();
    if (preloadActive() && ueventsLoaded)
        return;
    if (std::getenv(reexecMarker)) {
        if (!preloadActive())
            std::fprintf(stderr, "%s: umockdev's preload library %s did not load (is the umockdev package installed?)\n",
                         argv[0], preloadLibrary);
        else
            std::fprintf(stderr, "%s: the preload library %s did not load (is it built?)\n", argv[0], ueventsLibrary);
        std::exit(1);
    }
    // The program runs again as a child with a temporary folder of its own, where the
    // testbed goes; this process removes the folder however the child ends, a crash
    // included, and ends as the child did.
    char folder[] = "/tmp/quorvane-usbfs-XXXXXX";
    if (!mkdtemp(folder)) {
        std::fprintf(stderr, "%s: cannot make a temporary folder: %s\n", argv[0], std::strerror(errno));
        std::exit(1);
    }
    // The address sanitizer insists on coming first.
    std::string preload = std::string(ueventsLibrary) + ":" + preloadLibrary;
    const std::string sanitizer = mappedLibrary("libasan.so");
    if (!sanitizer.empty())
        preload = sanitizer + ":" + preload;
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier && *earlier)
        preload += std::string(":") + earlier;
    std::fflush(nullptr);
    runningChild = fork();
    if (runningChild == 0) {
        setenv("TMPDIR", folder, 1);
        // A runtime directory of its own too: what the programs lock there (a probe
        // being installed, by serial number) stays apart from other suites run at once.
        const std::string runtime = std::string(folder) + "/runtime";
        if (mkdir(runtime.c_str(), 0700) == 0)
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(reexecMarker, "1", 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "%s: cannot run again under umockdev's preload: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (runningChild > 0) {
        for (const int which : {SIGINT, SIGTERM, SIGHUP})
            std::signal(which, passOn);
        while (waitpid(runningChild, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        std::fprintf(stderr, "%s: cannot start: %s\n", argv[0], std::strerror(errno));
        status = 1 << 8;
    }
    removeTree(folder);
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void honourFileModes()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const std::uint32_t overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((data[0].effective & overrides) == 0)
        return;
    data[0].effective &= ~overrides;
    if (syscall(SYS_capset, &header, data) != 0)
        std::fprintf(stderr, "cannot drop the override of file modes: %s\n", std::strerror(errno));
}

} // namespace sim::usbfs
