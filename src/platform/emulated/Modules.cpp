// LoadLibraryA, GetProcAddress, FreeLibrary and the program's file and folder names,
// served from the emulated library registry.
#include "platform/emulated/Modules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace {

// Loads, looks up and frees emulated libraries that exist only as entries in one process-wide
// registry, and answers the program-name and current-directory calls from the same registry. A
// library's file name is reduced to a key, the key gives a slot, and the slot number is turned
// into the handle, so a handle can be checked and mapped back without touching memory. A library
// must have been provided before it can be loaded, and its handle is accepted only while its
// reference count is above zero. The Windows-style functions report failure through SetLastError,
// while those in namespace emu set up, inspect or reset the state behind them.
const char* const defaultProgramFileName = "C:\\Program Files\\Quorvane\\Quorvane Update\\quorvane-update.exe";
const char* const defaultCurrentDirectory = "C:\\Users\\Public";

// Handles are numbers derived from a library's slot, never pointers to anything.
constexpr std::uintptr_t moduleHandleBase = 0x10000000;
constexpr std::uintptr_t moduleHandleStride = 0x10000;

struct Library {
    std::string fileName; // as first provided, for the load log and GetModuleFileNameA
    // Kept when the library is removed or its last reference goes, so GetProcAddress can go on
    // serving handles that are still loaded.
    emu::ModuleExports exports;
    bool provided = false;
    bool withheld = false;
    std::set<std::string> withheldEntries;
    // Loads minus frees. At zero the handle counts as unknown, though the slot and its exports
    // remain.
    std::size_t references = 0;
};

struct Registry {
    // Keyed by lower-case file name; slots never move, so handles stay stable.
    std::map<std::string, std::size_t> slotOf;
    // The index in this vector is the slot number. Entries are never erased, because that would
    // shift later slots and make their handles name other libraries.
    std::vector<Library> libraries;
    std::vector<emu::ModuleLoad> loads;
    std::string programFileName = defaultProgramFileName;
    std::string currentDirectory = defaultCurrentDirectory;
};

Registry& registry()
{
    static Registry r;
    return r;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "C:\dir\WinUSB" and "winusb.dll" name the same library.
std::string libraryKey(const std::string& fileName)
{
    // The folder goes first, so a dot in a folder name cannot pass for an extension. Then "WinUSB"
    // becomes "winusb.dll", while "WinUSB." becomes "winusb": as on Windows, a trailing dot means
    // that no extension is to be added.
    const std::size_t slash = fileName.find_last_of("\\/");
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    if (base.find('.') == std::string::npos)
        base += ".dll";
    else if (base.back() == '.')
        base.pop_back();
    return lower(base);
}

// Finds the entry for a name or creates an empty, unprovided one, so faults can be set on a
// library before it is provided. The reference may dangle once another new name makes the vector
// grow; don't keep it across calls.
Library& libraryFor(const std::string& fileName)
{
    Registry& r = registry();
    const std::string key = libraryKey(fileName);
    auto found = r.slotOf.find(key);
    if (found != r.slotOf.end())
        return r.libraries[found->second];
    r.slotOf.emplace(key, r.libraries.size());
    // The stored name is the key, not the caller's spelling, so the load log and
    // GetModuleFileNameA report it in lower case and without a folder.
    r.libraries.push_back(Library{key, {}, false, false, {}, 0});
    return r.libraries.back();
}

HMODULE handleOf(std::size_t slot)
{
    // Slot 0 gives 0x10010000 and slot 2 gives 0x10030000. The + 1 keeps the bare base from being
    // a handle; loadedLibrary undoes this formula and must change with it.
    return reinterpret_cast<HMODULE>(moduleHandleBase + moduleHandleStride * (slot + 1));
}

// The library behind a handle that is loaded now, or null.
Library* loadedLibrary(HMODULE module)
{
    const auto value = reinterpret_cast<std::uintptr_t>(module);
    // Rejecting the base itself matters: it would pass the stride test and then make the slot
    // computation below wrap around.
    if (value <= moduleHandleBase || (value - moduleHandleBase) % moduleHandleStride != 0)
        return nullptr;
    const std::size_t slot = (value - moduleHandleBase) / moduleHandleStride - 1;
    Registry& r = registry();
    if (slot >= r.libraries.size() || r.libraries[slot].references == 0)
        return nullptr;
    return &r.libraries[slot];
}

// Copies text as GetModuleFileNameA does: cut to size - 1 and terminated; a cut
// result reports the full size and ERROR_INSUFFICIENT_BUFFER.
DWORD copyName(const std::string& text, LPSTR buffer, DWORD size)
{
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::size_t room = size - 1;
    // With size 8, a 7-character text fits whole and returns 7; a 10-character text is cut to 7
    // characters and returns 8. A result equal to size therefore means the text was cut.
    const std::size_t count = std::min(text.size(), room);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    if (text.size() > room) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return static_cast<DWORD>(count);
}

// Gives the path without its last backslash: "C:\x.exe" yields "C:", to which the caller adds the
// separator again. A path without a backslash yields an empty string.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool driveAbsolute(const std::string& path)
{
    // Accepts "C:" and "C:\dir" but not "C:dir". The size tests come first so that no character
    // past the end is read.
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path.size() == 2 || path[2] == '\\');
}

} // namespace

namespace emu {

void provideModule(const std::string& fileName, ModuleExports exports)
{
    // Only the exports and the provided flag change. References and withheld settings survive, so
    // a library withheld beforehand stays withheld after being provided.
    Library& library = libraryFor(fileName);
    library.exports = std::move(exports);
    library.provided = true;
}

void removeModule(const std::string& fileName)
{
    // Clearing the flag is enough: only LoadLibraryExA tests it, so GetProcAddress still serves
    // handles already loaded.
    libraryFor(fileName).provided = false;
}

void withholdModule(const std::string& fileName, bool withheld)
{
    libraryFor(fileName).withheld = withheld;
}

void withholdEntryPoint(const std::string& fileName, const std::string& entryPoint, bool withheld)
{
    // Entry names are matched with case, unlike file names. The set is consulted at each lookup,
    // so a change also affects handles that are already loaded.
    Library& library = libraryFor(fileName);
    if (withheld)
        library.withheldEntries.insert(entryPoint);
    else
        library.withheldEntries.erase(entryPoint);
}

void clearWithheldModules()
{
    for (Library& library : registry().libraries) {
        library.withheld = false;
        library.withheldEntries.clear();
    }
}

std::size_t loadedModuleCount()
{
    // Counts references, not libraries: one library loaded twice adds 2.
    std::size_t total = 0;
    for (const Library& library : registry().libraries)
        total += library.references;
    return total;
}

std::size_t moduleReferences(const std::string& fileName)
{
    // Searches directly instead of through libraryFor, so that asking about an unknown name does
    // not add an entry for it.
    Registry& r = registry();
    auto found = r.slotOf.find(libraryKey(fileName));
    return found == r.slotOf.end() ? 0 : r.libraries[found->second].references;
}

std::vector<ModuleLoad> moduleLoads()
{
    return registry().loads;
}

void setProgramFileName(const std::string& fullPath)
{
    registry().programFileName = fullPath;
}

void resetModules()
{
    Registry& r = registry();
    // Old handles stop working here, but slots are kept, so loading the same library again yields
    // the same handle value.
    for (Library& library : r.libraries)
        library.references = 0;
    clearWithheldModules();
    r.loads.clear();
    r.programFileName = defaultProgramFileName;
    r.currentDirectory = defaultCurrentDirectory;
}

} // namespace emu

HMODULE WINAPI LoadLibraryA(LPCSTR fileName)
{
    return LoadLibraryExA(fileName, nullptr, 0);
}

HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags)
{
    (void)flags; // every library is found by name alone here
    // The file parameter is reserved in the Windows API and must be null.
    if (!fileName || !*fileName || file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Registry& r = registry();
    auto found = r.slotOf.find(libraryKey(fileName));
    // Unknown, removed and withheld libraries all fail alike, and before the count or the log is
    // touched, so the log holds successful loads only.
    if (found == r.slotOf.end() || !r.libraries[found->second].provided || r.libraries[found->second].withheld) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Library& library = r.libraries[found->second];
    // Each load adds a reference and returns the same handle, so each needs its own FreeLibrary.
    ++library.references;
    r.loads.push_back(emu::ModuleLoad{library.fileName, r.currentDirectory, fileName});
    return handleOf(found->second);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    Library* library = loadedLibrary(module);
    if (!library) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Small values are ordinals, which none of our libraries export by.
    if (reinterpret_cast<std::uintptr_t>(procName) < 0x10000 || library->withheldEntries.count(procName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Names are compared with case. An entry with a null address is passed over, so it ends as not
    // found rather than as a successful null.
    for (const auto& [name, proc] : library->exports)
        if (name == procName && proc)
            return proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    Library* library = loadedLibrary(module);
    if (!library) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Cannot go below zero, since loadedLibrary returns only libraries with at least one
    // reference.
    --library->references;
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    Registry& r = registry();
    if (!module)
        return copyName(r.programFileName, fileName, size);
    const Library* library = loadedLibrary(module);
    if (!library) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Loaded libraries are reported as lying in the program's own folder, whatever path they were
    // loaded by.
    return copyName(folderOf(r.programFileName) + "\\" + library->fileName, fileName, size);
}

DWORD WINAPI GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer)
{
    const std::string& current = registry().currentDirectory;
    // Too small: the size needed, terminator included, and nothing copied.
    if (!buffer || bufferLength <= current.size())
        return static_cast<DWORD>(current.size() + 1);
    // The default directory has 15 characters: a buffer of 15 gets 16 back and no text, while a
    // buffer of 16 gets the text and 15 back.
    std::memcpy(buffer, current.c_str(), current.size() + 1);
    return static_cast<DWORD>(current.size());
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR pathName)
{
    if (!pathName || !*pathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = pathName;
    std::replace(path.begin(), path.end(), '/', '\\');
    Registry& r = registry();
    // A relative "logs" under "C:\Users\Public" becomes "C:\Users\Public\logs". At a drive root
    // the separator is already there and is not doubled.
    if (!driveAbsolute(path))
        path = r.currentDirectory + (r.currentDirectory.back() == '\\' ? "" : "\\") + path;
    if (path.size() == 2)
        path += '\\';
    // Stops at three characters so that "C:\" keeps its backslash, without which it would no
    // longer name the root.
    while (path.size() > 3 && path.back() == '\\')
        path.pop_back();
    // MAX_PATH counts the terminator, so the longest accepted path is one character shorter. The
    // test comes before the assignment, so a refused path leaves the current directory as it was.
    if (path.size() >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    r.currentDirectory = path;
    return TRUE;
}
