// Entry point of quorvane-probes.
#include <iostream>
#include <string>
#include <vector>

#include "ProbesBackend.h"
#include "ProbesTool.h"

int main(int argc, char** argv)
{
    attachProbesBackend();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return runProbesTool(args, std::cout, std::cerr);
}
