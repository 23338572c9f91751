// --help and --version of quorvane-update.
#include "app/CommandLine.h"

#include <cstring>
#include <ostream>

#include "BuildConstants.h"

namespace {

// Scans the arguments once, left to right, and prints the answer to the first option it knows, so
// with both given the earlier one wins. The help text is one literal joined at compile time, and
// its Environment part drops out on Windows.
const char* const helpText =
    "Usage: quorvane-update [OPTION]\n"
    "Bring the firmware of an attached Quorvane USB debug probe up to the version\n"
    "built into this program.\n"
    "\n"
    "The window shows the attached probe, the firmware it holds and the built-in\n"
    "image with its release notes; \"Install Firmware\" erases, writes and verifies\n"
    "the image. Only one copy runs per user: starting it again brings the running\n"
    "window to the front.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
#ifndef _WIN32
    "\n"
    "Environment:\n"
    "  QUORVANE_SIM  a bench file (JSON) of simulated probes, used instead of the\n"
    "                probes on the USB bus\n"
    "\n"
    "Users reach the probes through the udev rule 70-quorvane.rules, which the\n"
    "package installs.\n"
#endif
    ;

} // namespace

std::optional<int> answerInformationOption(int argc, const char* const* argv, std::ostream& out)
{
    // Starts at 1 because argv[0] holds the program's name; an argc of 0 or 1 skips the loop and
    // gives nullopt.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            break;
        // The whole argument must match: "--help=x" or "--hel" is passed over without an error and
        // the scan goes on.
        if (std::strcmp(arg, "--help") == 0) {
            out << helpText;
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            out << "quorvane-update " << buildconstants::programVersion << "\n";
            return 0;
        }
    }
    return std::nullopt;
}
