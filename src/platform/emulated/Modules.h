// The emulated libraries behind LoadLibraryA and GetProcAddress: a registry keyed by
// file name whose entry points whoever serves the devices provides.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace emu {

using ModuleExports = std::vector<std::pair<std::string, FARPROC>>;

// Makes a library loadable under its file name (compared without case and without
// folder; ".dll" is implied). Replaces an earlier library of that name; handles to it
// that are still loaded keep working and see the new exports.
void provideModule(const std::string& fileName, ModuleExports exports);
// Takes a library away: later loads fail; loaded handles keep their exports.
void removeModule(const std::string& fileName);

// Fault knobs: a withheld library cannot be loaded; a withheld entry point is not
// found by GetProcAddress although the library loads.
void withholdModule(const std::string& fileName, bool withheld = true);
void withholdEntryPoint(const std::string& fileName, const std::string& entryPoint, bool withheld = true);
void clearWithheldModules();

// References held by loads not yet matched by FreeLibrary, over every library or for one.
std::size_t loadedModuleCount();
std::size_t moduleReferences(const std::string& fileName);

// Each successful load with the name as the caller passed it and the current
// directory at that moment, in order.
struct ModuleLoad {
    std::string fileName;
    std::string currentDirectory;
    std::string requestedName;
};
std::vector<ModuleLoad> moduleLoads();

// The program's own file name, as GetModuleFileNameA(null, ...) reports it.
void setProgramFileName(const std::string& fullPath);

// Back to the start: every reference dropped, nothing withheld, the load log cleared,
// the default program name and current directory. Provided libraries stay.
void resetModules();

} // namespace emu
