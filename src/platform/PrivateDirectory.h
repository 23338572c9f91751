// A directory that belongs to the user alone, where the programs meet: the window's
// single-instance rendezvous and the locks on probes being installed. No other local
// user can read, plant or replace a file there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace files {

// The user's runtime directory ($XDG_RUNTIME_DIR) when it is a real directory of this
// user that no one else may enter; otherwise runtime-<user> in the temporary directory,
// created with mode 0700 or, if it exists, checked to be this user's own directory and
// not a link (its mode is narrowed to 0700, as Qt does for its own fallback). Nullopt,
// with problem saying why, when neither can be had, e.g. when another user created
// the fallback first. On Windows: the user's temporary folder, which is private to them.
std::optional<std::filesystem::path> privateRuntimeDirectory(std::string& problem);

// The directory for one kind of rendezvous inside privateRuntimeDirectory() (e.g.
// "quorvane"), created 0700 and checked the same way.
std::optional<std::filesystem::path> privateRuntimeDirectory(const std::string& subdirectory, std::string& problem);

} // namespace files
