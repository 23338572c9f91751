// On Windows the user's temporary folder lies in their profile, closed to other users.
#include "platform/PrivateDirectory.h"

#include <system_error>

namespace files {

std::optional<std::filesystem::path> privateRuntimeDirectory(std::string& problem)
{
    std::error_code failure;
    std::filesystem::path path = std::filesystem::temp_directory_path(failure);
    // Assigned on both outcomes, so a message left from an earlier call does not survive a
    // success.
    problem = failure ? "no temporary folder: " + failure.message() : std::string();
    return failure ? std::nullopt : std::optional<std::filesystem::path>(path);
}

// When the base folder fails, its message is already in problem and is passed on unchanged.
std::optional<std::filesystem::path> privateRuntimeDirectory(const std::string& subdirectory, std::string& problem)
{
    const auto base = privateRuntimeDirectory(problem);
    if (!base)
        return std::nullopt;
    std::error_code failure;
    const std::filesystem::path path = *base / subdirectory;
    // A directory that already exists is no error, so failure is tested rather than the return
    // value, which is false then.
    std::filesystem::create_directories(path, failure);
    if (failure) {
        problem = "cannot create " + path.string() + ": " + failure.message();
        return std::nullopt;
    }
    return path;
}

} // namespace files
