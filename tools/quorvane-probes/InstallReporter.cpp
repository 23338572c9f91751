// Phase lines for a console: each is flushed at once, so a pipe or a log shows where a
// long installation stands.
#include "InstallReporter.h"

#include <ostream>

void InstallReporter::begin(const std::string& text)
{
    finish();
    out_ << text << "..." << std::flush;
    lineOpen_ = true;
}

void InstallReporter::progress(int /*step*/, int steps, const char* taskdesc, const char* units)
{
    // Chunk reports carry no text; a failed task also reports its total before it
    // throws, so only the start of a task says anything reliable about the phase.
    if (taskdesc == nullptr)
        return;
    std::string text = taskdesc;
    if (steps >= 0)
        text += " (" + std::to_string(steps) + (units ? std::string(" ") + units : std::string()) + ")";
    begin(text);
}

void InstallReporter::finish()
{
    if (lineOpen_)
        out_ << " done" << std::endl;
    lineOpen_ = false;
}

void InstallReporter::abandon()
{
    if (lineOpen_)
        out_ << std::endl;
    lineOpen_ = false;
}
