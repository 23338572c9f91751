// Prints an installation's phases as lines: "text... done" once each phase completes.
#pragma once

#include <iosfwd>
#include <string>

class InstallReporter {
public:
    explicit InstallReporter(std::ostream& out) : out_(out) {}

    // Starts a phase's line; the previous phase, if any, is marked done.
    void begin(const std::string& text);
    // The installation sequence's progress callback: a task's first report starts its phase.
    void progress(int step, int steps, const char* taskdesc, const char* units);
    // Marks the open phase done.
    void finish();
    // Ends the open phase's line without marking it done, so an error can follow.
    void abandon();

private:
    std::ostream& out_;
    bool lineOpen_ = false;
};
