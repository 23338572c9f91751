// Entry point of quorvane-image.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ImageTool.h"

int main(int argc, char** argv)
{
#ifdef SIGXFSZ
    // Past a file-size limit (ulimit -f) a write fails and is reported, and the file
    // being replaced stays as it was, instead of the signal ending the tool mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    return runImageTool(args, std::cout, std::cerr);
}
