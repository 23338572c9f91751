// The one-call form of a whole-file replacement, the same on every system.
#include "platform/ReplacementFile.h"

namespace files {

bool replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, FileAccess access,
                 std::string& error)
{
    ReplacementFile file(target, access);
    const bool done = file.write(bytes) && file.commit();
    error = file.error();
    return done;
}

} // namespace files
