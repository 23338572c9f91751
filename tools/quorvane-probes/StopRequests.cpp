// Counting stop requests, an unwritable output among them.
#include "StopRequests.h"

#include <algorithm>
#include <ostream>

#include "InstallOutput.h"

StopRequests::StopRequests(std::function<int()> console, std::ostream& out, std::ostream& err,
                           bool outFlushedByWriter)
    : console_(std::move(console)), out_(out), err_(err), outFlushedByWriter_(outFlushedByWriter)
{
}

bool StopRequests::outputLost() const
{
    if (!lost_) {
        // Text still in a buffer would fail only at exit, too late to count.
        if (!outFlushedByWriter_)
            out_.flush();
        if (out_.fail()) {
            lost_ = true;
            err_ << "quorvane-probes: cannot write to standard output any more; finishing the probe in hand, then "
                    "stopping\n"
                 << std::flush;
        }
    }
    return lost_;
}

int StopRequests::operator()() const
{
    const int requests = console_ ? console_() : 0;
    return outputLost() ? std::max(requests, 1) : requests;
}

void StopRequests::tell(const ProbeResult& result) const
{
    err_ << "quorvane-probes: " << resultLine(result) << "\n" << std::flush;
}
