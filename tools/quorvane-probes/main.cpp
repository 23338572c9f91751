// Entry point of quorvane-probes.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "Console.h"
#include "ProbesBackend.h"
#include "ProbesTool.h"

int main(int argc, char** argv)
{
    attachProbesBackend();
    const std::vector<std::string> args(argv + 1, argv + argc);
    ProbesConsole console;
    console.columns = console::outputColumns;
    console.catchStops = console::catchStopRequests;
    console.stopRequests = console::stopRequests;
    console.waitForStop = console::waitForStopRequest;
    return runProbesTool(args, std::cout, std::cerr, console);
}
