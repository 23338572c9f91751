// Entry point of quorvane-probes.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "Console.h"
#include "ProbesTool.h"
#include "backend/DeviceBackend.h"

int main(int argc, char** argv)
{
    // Held for the program's life: the probes, the bench and libusb end with it, before
    // main() returns, never in the exit handlers.
    const DeviceBackend backend("quorvane-probes");
    const std::vector<std::string> args(argv + 1, argv + argc);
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
