// Entry point of quorvane-image.
#include <iostream>
#include <string>
#include <vector>

#include "ImageTool.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return runImageTool(args, std::cout, std::cerr);
}
