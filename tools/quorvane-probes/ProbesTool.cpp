// quorvane-probes: the command line read, the command it names run, its failure said.
#include "ProbesTool.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "BuildConstants.h"
#include "CommandLine.h"
#include "ProbeJson.h"
#include "ProbeSelection.h"
#include "ProbesCommands.h"
#include "link/HException.h"

using namespace probestool;

namespace {

// Turns an argument list into one command run and its outcome into an exit code. runProbesTool
// parses the arguments, fills the gaps in the console through completed and passes both to
// dispatch, whose return value becomes the exit code. A UsageError or HException from parsing or
// from a command ends in the same reporting lambda, as code 2 or 1. dispatch tests the names in
// turn, the worker form of install before the ordinary one, and takes whatever is left as watch,
// so a new command needs its test above that last line.
int dispatch(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console)
{
    if (line.command == "help") {
        out << probesHelpText;
        return 0;
    }
    if (line.command == "version") {
        out << "quorvane-probes " << buildconstants::programVersion << "\n";
        return 0;
    }
    if (line.command == "list")
        return listProbes(line.json, out);
    if (line.command == "info")
        return showInfo(line.serial, line.json, out);
    if (line.command == "trace")
        return traceCommand(line, out, err);
    if (line.command == "install" && line.worker)
        return installAsWorker(line, out, err, console);
    if (line.command == "install")
        return line.all ? installAll(line, out, err, console) : installOne(line, out, err, console);
    return watch(line, out, err, console);
}

// Fills what the caller left out with the behaviour of a pipe nobody interrupts.
ProbesConsole completed(ProbesConsole console)
{
    if (!console.columns)
        console.columns = [] { return 0; };
    if (!console.catchStops)
        console.catchStops = [] {};
    if (!console.stopRequests)
        console.stopRequests = [] { return 0; };
    if (!console.waitForStop)
        console.waitForStop = [](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return false;
        };
    if (!console.cursorMovement)
        console.cursorMovement = [] { return false; };
    if (!console.coordinatorRequests)
        console.coordinatorRequests = [] { return 0; };
    // The clock's starting point is arbitrary; only the difference between two readings means
    // anything.
    if (!console.seconds)
        console.seconds = [] {
            using namespace std::chrono;
            return duration<double>(steady_clock::now().time_since_epoch()).count();
        };
    return console;
}

} // namespace

int runProbesTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, ProbesConsole console)
{
    // Taken from the raw arguments, because a failure to parse them must already be reported in
    // the requested form.
    const bool json = wantsJson(args);
    // Stays empty until parsing succeeds; fail captures it by reference and so sees the name once
    // it is set.
    std::string command;
    const auto fail = [&](const std::string& message, int code) {
        if (json)
            writeJson(out, errorJson(command, message, code));
        else
            err << "quorvane-probes: " << printable(message) << (code == 2 ? " (see quorvane-probes --help)" : "")
                << "\n";
        return code;
    };
    try {
        const ProbesCommandLine line = parseProbesCommandLine(args);
        command = line.command;
        return dispatch(line, out, err, completed(std::move(console)));
    } catch (const UsageError& e) {
        return fail(e.what(), 2);
    } catch (const HException& e) {
        return fail(e.message(), 1);
    }
}
