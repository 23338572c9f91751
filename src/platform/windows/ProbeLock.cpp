// The probe lock on Windows: a named mutex in the global namespace ("Global\"), which
// every session, service and user of the computer meets. Its security descriptor lets
// every user wait on it and release what they own, and nobody change it, so an
// elevated holder's lock stops a program without elevation as it stops any other. A
// mutex rather than a semaphore: a semaphore made in advance with a count of two would
// let two programs in, a mutex has one owner whatever its maker did; and a mutex whose
// owner ended is handed on (abandoned), so the lock dies with its holder. A mutex lets
// its owning thread take it twice, so this process keeps its own list of what it holds.
// A mutex that cannot be opened (planted by someone with an access list of their own)
// counts as held: the installation refuses rather than going on unguarded. The holder's
// name, process id and user wait in a named mapping beside it, global where the user may
// make one there (SeCreateGlobalPrivilege), else in the session.
#include "platform/ProbeLock.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace probelock {

struct ProbeLock::Held {
    HANDLE mutex = nullptr;
    HANDLE mapping = nullptr;
    std::string name;
};

void ProbeLock::HeldDeleter::operator()(Held* held) const
{
    delete held;
}

namespace {

constexpr DWORD holderSize = 256;

std::string objectName(const char* space, const char* kind, const std::string& key)
{
    return std::string(space) + "\\Quorvane." + kind + "." + probeLockName(probeLockScope(), key);
}

std::string systemMessage(DWORD error)
{
    return "Windows error " + std::to_string(error);
}

// Locks this process holds: a mutex would let the same thread take it again.
std::mutex heldHereMutex;
std::set<std::string> heldHere;

// Everyone may wait on the mutex and release it once theirs (SYNCHRONIZE and
// MUTANT_QUERY_STATE|MUTEX_MODIFY_STATE), and read the holder's mapping; only the
// system and administrators have more. Nobody can take WRITE_DAC to shut others out.
class OpenToAll {
public:
    explicit OpenToAll(const char* sddl)
    {
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor_, nullptr);
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
    ~OpenToAll()
    {
        if (descriptor_)
            LocalFree(descriptor_);
    }
    OpenToAll(const OpenToAll&) = delete;
    OpenToAll& operator=(const OpenToAll&) = delete;
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

constexpr const char* mutexAccess = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";
constexpr const char* mappingAccess = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;GR;;;WD)";

std::optional<ProbeHolder> readHolder(const std::string& key)
{
    for (const char* space : {"Global", "Local"}) {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, objectName(space, "ProbeHolder", key).c_str());
        if (mapping == nullptr)
            continue;
        std::optional<ProbeHolder> holder;
        if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, holderSize)) {
            const char* text = static_cast<const char*>(view);
            holder = parseHolderText(std::string(text, strnlen(text, holderSize)));
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        if (holder)
            return holder;
    }
    return std::nullopt;
}

std::string userName()
{
    char name[257] = {};
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

} // namespace

ProbeHolder thisProgram()
{
    char path[MAX_PATH] = {};
    const DWORD size = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, size < MAX_PATH ? size : 0);
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return ProbeHolder{name, static_cast<std::uint32_t>(GetCurrentProcessId()), userName()};
}

ProbeLock ProbeLock::tryTake(const std::string& key)
{
    ProbeLock lock;
    const std::string name = objectName("Global", "ProbeLock", key);
    {
        const std::lock_guard<std::mutex> guard(heldHereMutex);
        if (heldHere.count(name) != 0) {
            lock.state_ = State::busy;
            lock.heldBy_ = thisProgram();
            return lock;
        }
    }
    OpenToAll access(mutexAccess);
    HANDLE mutex = CreateMutexExA(access.get(), name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (mutex == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // Someone made it so that we cannot even wait on it: held, by whom we may
            // not learn, and never a reason to install unguarded.
            lock.state_ = State::busy;
            lock.heldBy_ = readHolder(key).value_or(ProbeHolder{});
            return lock;
        }
        lock.problem_ = "cannot make the probe's lock: " + systemMessage(error);
        return lock;
    }
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        lock.state_ = State::busy;
        lock.heldBy_ = readHolder(key).value_or(ProbeHolder{});
        return lock;
    }
    std::unique_ptr<Held, HeldDeleter> held(new Held);
    held->mutex = mutex;
    held->name = name;
    {
        const std::lock_guard<std::mutex> guard(heldHereMutex);
        heldHere.insert(name);
    }
    OpenToAll readable(mappingAccess);
    for (const char* space : {"Global", "Local"}) {
        held->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, readable.get(), PAGE_READWRITE, 0, holderSize,
                                           objectName(space, "ProbeHolder", key).c_str());
        // One that was there already is someone else's: not ours to write.
        if (held->mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(held->mapping);
            held->mapping = nullptr;
        }
        if (held->mapping != nullptr)
            break;
    }
    if (held->mapping != nullptr) {
        if (void* view = MapViewOfFile(held->mapping, FILE_MAP_WRITE, 0, 0, holderSize)) {
            const std::string text = holderText(thisProgram());
            std::memset(view, 0, holderSize);
            std::memcpy(view, text.data(), text.size() < holderSize ? text.size() : holderSize - 1);
            UnmapViewOfFile(view);
        }
    }
    lock.state_ = State::held;
    lock.held_ = std::move(held);
    return lock;
}

std::optional<ProbeHolder> ProbeLock::holder(const std::string& key)
{
    const std::string name = objectName("Global", "ProbeLock", key);
    {
        const std::lock_guard<std::mutex> guard(heldHereMutex);
        if (heldHere.count(name) != 0)
            return thisProgram();
    }
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    if (mutex == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED ? std::optional<ProbeHolder>(readHolder(key).value_or(ProbeHolder{}))
                                                     : std::nullopt;
    // Asked by taking it for a moment: free means no holder.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    std::optional<ProbeHolder> holder;
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    else
        holder = readHolder(key).value_or(ProbeHolder{});
    CloseHandle(mutex);
    return holder;
}

void ProbeLock::release()
{
    if (held_) {
        if (held_->mapping)
            CloseHandle(held_->mapping);
        // Released by the thread that took it, as a mutex must be; the device layer runs
        // on one thread, and the window takes and lets go of a probe on its own.
        ReleaseMutex(held_->mutex);
        CloseHandle(held_->mutex);
        {
            const std::lock_guard<std::mutex> guard(heldHereMutex);
            heldHere.erase(held_->name);
        }
        held_.reset();
    }
    if (state_ == State::held)
        state_ = State::unavailable;
}

} // namespace probelock
