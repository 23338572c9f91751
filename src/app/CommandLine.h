// The options the program answers by itself: --help and --version.
#pragma once

#include <iosfwd>
#include <optional>

// Answers --help or --version in the manner of GNU programs: the text goes to out and
// the returned exit code (0) ends the program. They are looked for before "--" only.
// Nothing for any other command line: the program then starts as usual. Needs neither
// a display nor the application object, so it is asked first, before a running copy
// could be handed the option.
std::optional<int> answerInformationOption(int argc, const char* const* argv, std::ostream& out);
