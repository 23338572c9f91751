// Entry point of quorvane-probes.
#include <iostream>
#include <string>
#include <vector>

#include "ProbesTool.h"
#include "platform/DeviceBackend.h"

int main(int argc, char** argv)
{
    installDeviceBackend("quorvane-probes");
    const std::vector<std::string> args(argv + 1, argv + argc);
    return runProbesTool(args, std::cout, std::cerr);
}
