// Small helpers shared by the tests of the concrete links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BuildConstants.h"
#include "support/ThrownText.h"
#include "loader/LoaderProtocol.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

using testsupport::thrownText;

inline Bytes countingBytes(std::size_t n, std::uint8_t first = 0)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(first + i * 7);
    return out;
}

// A get-info command frame as the loader expects it.
inline Bytes getInfoFrame()
{
    Bytes frame{static_cast<std::uint8_t>(LoaderCommand::getInfo)};
    frame.insert(frame.end(), buildconstants::commandGuard.begin(), buildconstants::commandGuard.end());
    return frame;
}

} // namespace linktest
