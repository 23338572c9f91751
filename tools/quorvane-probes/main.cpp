// Entry point of quorvane-probes.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Console.h"
#include "ProbeJson.h"
#include "ProbesTool.h"
#include "backend/DeviceBackend.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Held for the program's life: the probes, the bench and libusb end with it, before
    // main() returns, never in the exit handlers. A command that reaches no probe (trace
    // reads files alone) starts none of it: no bench is needed, and no USB trace of its
    // own replaces the trace it is reading.
    std::optional<DeviceBackend> backend;
    if (probesCommandIsWorker(args))
        // A worker's stderr goes nowhere: what the bench says (a replay parting from its
        // trace) reaches the coordinator as a note on the probe.
        backend.emplace("quorvane-probes", [](const std::string& line) {
            writeJson(std::cout, {{"event", "note"}, {"text", line}});
        });
    else if (probesCommandUsesDevices(args))
        backend.emplace("quorvane-probes");
    ProbesConsole console;
    console.columns = console::outputColumns;
    console.catchStops = console::catchStopRequests;
    console.stopRequests = console::stopRequests;
    console.waitForStop = console::waitForStopRequest;
    console.cursorMovement = console::enableCursorMovement;
    console.coordinatorRequests = console::coordinatorRequests;
    const int code = runProbesTool(args, std::cout, std::cerr, console);
    std::cout.flush();
    console::finishedWork();
    return code;
}
