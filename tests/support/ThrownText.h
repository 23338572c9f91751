// The message of the HException a call throws: how tests compare failure texts.
#pragma once

#include <string>
#include <utility>

#include "link/HException.h"

namespace testsupport {

// The message of the HException that f throws, or a marker when it throws none.
template <class F>
std::string thrownText(F&& f)
{
    try {
        std::forward<F>(f)();
    } catch (const HException& e) {
        return e.message();
    }
    return "<no exception>";
}

} // namespace testsupport
