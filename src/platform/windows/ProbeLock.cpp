// The probe lock on Windows: a named semaphore of count one in the session's namespace
// ("Local\"), which another user's session cannot see. A semaphore rather than a mutex:
// a mutex belongs to a thread and lets the same thread take it twice. The object goes
// with the last handle to it, which is its holder's, so the lock dies with its holder.
// The holder's name and process id wait in a named mapping beside it.
#include "platform/ProbeLock.h"

#include <windows.h>

#include <cstring>
#include <utility>

namespace probelock {

struct ProbeLock::Held {
    HANDLE semaphore = nullptr;
    HANDLE mapping = nullptr;
};

void ProbeLock::HeldDeleter::operator()(Held* held) const
{
    delete held;
}

namespace {

constexpr DWORD holderSize = 256;

std::string objectName(const char* kind, const std::string& key)
{
    return std::string("Local\\Quorvane.") + kind + "." + probeLockName(probeLockScope(), key);
}

std::string systemMessage(DWORD error)
{
    return "Windows error " + std::to_string(error);
}

std::optional<ProbeHolder> readHolder(const std::string& key)
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, objectName("ProbeHolder", key).c_str());
    if (mapping == nullptr)
        return std::nullopt;
    std::optional<ProbeHolder> holder;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, holderSize)) {
        const char* text = static_cast<const char*>(view);
        holder = parseHolderText(std::string(text, strnlen(text, holderSize)));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return holder;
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
    return ProbeHolder{name, static_cast<std::uint32_t>(GetCurrentProcessId())};
}

ProbeLock ProbeLock::tryTake(const std::string& key)
{
    ProbeLock lock;
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, objectName("ProbeLock", key).c_str());
    if (semaphore == nullptr) {
        lock.problem_ = "cannot make the probe's lock: " + systemMessage(GetLastError());
        return lock;
    }
    if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        lock.state_ = State::busy;
        lock.heldBy_ = readHolder(key).value_or(ProbeHolder{});
        return lock;
    }
    std::unique_ptr<Held, HeldDeleter> held(new Held);
    held->semaphore = semaphore;
    held->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, holderSize,
                                       objectName("ProbeHolder", key).c_str());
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
    return readHolder(key);
}

void ProbeLock::release()
{
    if (held_) {
        if (held_->mapping)
            CloseHandle(held_->mapping);
        ReleaseSemaphore(held_->semaphore, 1, nullptr);
        CloseHandle(held_->semaphore);
        held_.reset();
    }
    if (state_ == State::held)
        state_ = State::unavailable;
}

} // namespace probelock
