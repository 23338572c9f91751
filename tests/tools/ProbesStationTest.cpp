// A station's parallel runs as an operator and a reviewer meet them, on the steady clock:
// stop requests of any signal counting together, a worker that stops answering ended
// and reported while the others finish, workers that hold nothing but their standard
// streams and sit in process groups of their own, and one image per run however the
// file changes meanwhile.
#include "ProbesToolFixture.h"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "firmware/Sha256.h"

using namespace probestest;
using json = nlohmann::json;

namespace {

using ProbesStation = ProbesToolTest;

std::string graniteNamed(const std::string& serial)
{
    return R"({ "variant": "Quorvane Granite", "serial": ")" + serial + R"(", "firmware": "older" })";
}

// Writing slowed down to a few seconds a Granite, so that a test can act meanwhile.
std::string slowWriting()
{
    std::string timing = fastTiming;
    timing.replace(timing.find(R"("programBytesPerSecond": 0)"), 26, R"("programBytesPerSecond": 100000)");
    return timing;
}

std::vector<json> jsonEvents(const std::string& out)
{
    std::vector<json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded())
            events.push_back(std::move(value));
    }
    return events;
}

std::map<std::string, json> eventsBySerial(const std::string& out, const std::string& name)
{
    std::map<std::string, json> found;
    for (const json& event : jsonEvents(out))
        if (event.value("event", "") == name)
            found[event.value("serial", "")] = event;
    return found;
}

std::set<std::string> inPhase(const std::string& out, const std::string& phase)
{
    std::set<std::string> serials;
    for (const json& event : jsonEvents(out))
        if (event.value("event", "") == "phase" && event.value("phase", "") == phase)
            serials.insert(event.value("serial", ""));
    return serials;
}

// The running workers of a coordinator: its children, with the device path each installs.
std::vector<pid_t> workersOf(pid_t coordinator)
{
    std::vector<pid_t> workers;
    std::ifstream children("/proc/" + std::to_string(coordinator) + "/task/" + std::to_string(coordinator) +
                           "/children");
    for (pid_t pid; children >> pid;)
        workers.push_back(pid);
    return workers;
}

// How a process ended, waiting at most a minute (then it is killed and -1 returned).
int waitStatus(pid_t pid)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

} // namespace

// Two requests of different signals abandon the running probes and end with a summary;
// a third, whichever signal, ends the coordinator at once. One worker is held stopped,
// so that the run cannot have ended by itself between the second request and the third
// (it ends that worker only after the deadline): the signals can come at a person's pace.
TEST_F(ProbesStation, StopRequestsCountTogetherWhicheverSignalsTheyAre)
{
    struct Case {
        std::vector<int> signals;
        bool endsAtOnce;
    };
    const Case cases[] = {{{SIGINT, SIGTERM}, false},
                          {{SIGINT, SIGTERM, SIGINT}, true},
                          {{SIGTERM, SIGHUP, SIGTERM}, true},
                          {{SIGHUP, SIGTERM, SIGINT}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signals.size() << " signals, the last " << c.signals.back());
        forgetFlash();
        bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2")}, slowWriting());
        setenv("QUORVANE_WORKER_SILENCE_MS", "4000", 1);
        const pid_t tool = start({"install", "--all", "--jobs", "2", "--json"}, false);
        unsetenv("QUORVANE_WORKER_SILENCE_MS");
        ASSERT_TRUE(awaitOutput([](const std::string& out) { return inPhase(out, "download").size() == 2; }))
            << read("out");
        const std::vector<pid_t> workers = workersOf(tool);
        ASSERT_EQ(workers.size(), 2u);
        ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
        // Apart enough that each is handled before the next is sent (two of a kind
        // pending at once would be one).
        for (int signal : c.signals) {
            ASSERT_EQ(kill(tool, signal), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const int status = waitStatus(tool);
        if (c.endsAtOnce) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << read("out");
            EXPECT_EQ(WTERMSIG(status), c.signals.back());
            EXPECT_EQ(eventsBySerial(read("out"), "summary").size(), 0u);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(jsonEvents(read("out")).back().value("event", ""), "summary") << read("out");
        }
        // Workers of a coordinator that ended go too, the stopped one included, before
        // the next case takes their probes.
        for (const pid_t worker : workers)
            kill(worker, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// A worker that stops answering (kill -STOP) is ended once it has said nothing for the
// deadline; the run reaches its summary and exit status, the others installed.
TEST_F(ProbesStation, AStoppedWorkerIsEndedAndReportedWhileTheOthersFinish)
{
    setenv("QUORVANE_WORKER_SILENCE_MS", "3000", 1);
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2"), graniteNamed("0412ABC3")}, slowWriting());
    const pid_t tool = start({"install", "--all", "--jobs", "3", "--json"}, false);
    unsetenv("QUORVANE_WORKER_SILENCE_MS");
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return inPhase(out, "download").size() == 3; }))
        << read("out");
    const std::vector<pid_t> workers = workersOf(tool);
    ASSERT_EQ(workers.size(), 3u);
    ASSERT_EQ(kill(workers[1], SIGSTOP), 0);
    const Result r = finish(tool);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const auto results = eventsBySerial(r.out, "result");
    ASSERT_EQ(results.size(), 3u) << r.out;
    int failed = 0;
    for (const auto& [serial, result] : results) {
        if (result["status"] == "failed") {
            ++failed;
            EXPECT_EQ(result["error"], "its installation process stopped answering; run 'quorvane-probes install " +
                                           serial + "' to be sure of the probe's firmware");
        } else {
            EXPECT_EQ(result["status"], "installed") << serial;
        }
    }
    EXPECT_EQ(failed, 1);
    const json summary = jsonEvents(r.out).back();
    EXPECT_EQ(summary.value("event", ""), "summary");
    EXPECT_EQ(summary.value("installed", 0), 2);
    EXPECT_EQ(summary.value("failed", 0), 1);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(workers[1]))) << "the stopped worker was ended and reaped";
}

// A descriptor the coordinator was given reaches no worker: once the coordinator is
// gone its reader sees the end at once, while the workers are still installing. The
// workers have their own process groups, out of the terminal's reach.
TEST_F(ProbesStation, WorkersHoldOnlyTheirStandardStreamsAndGroupsOfTheirOwn)
{
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2")}, slowWriting());
    int given[2];
    ASSERT_EQ(pipe(given), 0); // inheritable, as a shell's "7>fifo" is
    const pid_t tool = start({"install", "--all", "--jobs", "2", "--json"}, false);
    close(given[1]);
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return inPhase(out, "download").size() == 2; }))
        << read("out");
    const std::vector<pid_t> workers = workersOf(tool);
    ASSERT_EQ(workers.size(), 2u);
    const auto target = [](pid_t pid, const std::string& fd) {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ignored).string();
    };
    struct stat givenPipe {};
    ASSERT_EQ(fstat(given[0], &givenPipe), 0);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        SCOPED_TRACE(workers[i]);
        // What it must not hold: the descriptor the coordinator was given, and the other
        // worker's pipes (what the worker opens itself, its own wake-up pipe, is its own).
        const std::set<std::string> foreign{"pipe:[" + std::to_string(givenPipe.st_ino) + "]",
                                            target(workers[1 - i], "0"), target(workers[1 - i], "1")};
        const fs::path fds = "/proc/" + std::to_string(workers[i]) + "/fd";
        for (const auto& entry : fs::directory_iterator(fds)) {
            const std::string fd = entry.path().filename().string();
            EXPECT_EQ(foreign.count(target(workers[i], fd)), 0u) << "fd " << fd << ": " << target(workers[i], fd);
        }
        EXPECT_EQ(getpgid(workers[i]), workers[i]) << "a process group of its own";
    }
    ASSERT_EQ(kill(tool, SIGKILL), 0);
    waitpid(tool, nullptr, 0);
    pollfd end = {given[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 1000), 1) << "the workers keep the coordinator's descriptor open";
    char byte = 0;
    EXPECT_EQ(::read(given[0], &byte, 1), 0);
    close(given[0]);
    for (const pid_t worker : workers)
        EXPECT_EQ(kill(worker, 0), 0) << "still installing when the end was seen";
    std::this_thread::sleep_for(std::chrono::seconds(5));
}

// watch --jobs 2 with --image: the file is replaced by garbage after the first probe;
// the second probe still gets the first image, and every start, result and the summary
// name its version and SHA-256.
TEST_F(ProbesStation, OneImagePerRunWhateverBecomesOfTheFile)
{
    const FirmwareImageEntry& row = rowOf(16);
    const std::vector<std::uint8_t> image(row.image, row.image + row.imageSize);
    const std::string digest = sha256Hex(image.data(), image.size());
    write("fw.bin", image);
    bench({graniteNamed("0412ABC1")});
    const pid_t watch = start({"watch", "--jobs", "2", "--json", "--image", path("fw.bin").string()}, false);
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return eventsBySerial(out, "result").size() == 1; }))
        << read("out");
    write("fw.bin", {1, 2, 3, 4, 5, 6, 7});
    bench({graniteNamed("0412ABC1"), graniteNamed("0412ABC2")});
    ASSERT_TRUE(awaitOutput([](const std::string& out) { return eventsBySerial(out, "result").size() == 2; }))
        << read("out");
    ASSERT_EQ(kill(watch, SIGINT), 0);
    const Result r = finish(watch);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const char* name : {"start", "result"}) {
        for (const auto& [serial, event] : eventsBySerial(r.out, name)) {
            SCOPED_TRACE(std::string(name) + " " + serial);
            EXPECT_EQ(event["image"]["sha256"], digest);
            EXPECT_EQ(event["image"]["path"], path("fw.bin").string());
            if (std::string(name) == "result") {
                EXPECT_EQ(event["status"], "installed") << event;
            }
        }
    }
    const json summary = jsonEvents(r.out).back();
    EXPECT_EQ(summary["image"]["sha256"], digest);
    EXPECT_EQ(summary["image"]["version"], json(std::to_string(summary["image"]["major"].get<int>()) + "." +
                                                std::to_string(summary["image"]["minor"].get<int>())));
    EXPECT_TRUE(contains(run({"info", "0412ABC2"}).out, "installed firmware: " + versionOf(row)));

    // A worker handed a copy that is not what its coordinator checked installs nothing.
    write("copy.bin", image);
    const Result refused = run({"install", "--json", "--worker=whatever", "--image", path("copy.bin").string(),
                                "--image-sha256=" + std::string(64, '0')});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.out, "is not the image the run checked")) << refused.out;
}
