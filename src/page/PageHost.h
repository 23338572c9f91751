// What a device page needs of the window that shows it, and where to find that window.
#pragma once

// The main window implements this; the page layer sees no more of it, so the
// dependency between the two layers points one way only.
class PageHost {
public:
    virtual ~PageHost() = default;

    // Called after a successful installation so the next polls rebuild the page and
    // show what the probe now reports.
    virtual void invalidatePage() = 0;

    // Called once an installation is over, after pollEnabled is true again; succeeded
    // is false when a failure is about to be reported.
    virtual void installationEnded(bool succeeded) = 0;

    // While false the window's poll does nothing: an installation owns the probe.
    bool pollEnabled = true;
};

// The one main window of the process; null until it exists.
inline PageHost* theUpdater = nullptr;
