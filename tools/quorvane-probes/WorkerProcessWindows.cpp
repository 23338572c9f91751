// Workers on Windows: CreateProcess of this program with two anonymous pipes, detached
// from the console so that Ctrl+C, Ctrl+Break and closing the window reach the
// coordinator alone.
#include "WorkerProcess.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "link/HException.h"

struct WorkerProcess::Impl {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // the worker's standard input, our writing end
    HANDLE output = nullptr;  // the worker's standard output, our reading end
    std::string buffer;
};

namespace {

void closeHandle(HANDLE& handle)
{
    if (handle)
        CloseHandle(handle);
    handle = nullptr;
}

std::string systemError(const char* what)
{
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

// One argument quoted as the C runtime splits a command line: backslashes are literal
// except before a quote, where they are doubled along with the quote's own escape.
std::string quoted(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        result.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, '\\');
    return result + "\"";
}

std::string ownProgram()
{
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        throw HException(systemError("cannot find this program to start a worker"));
    return std::string(path, n);
}

} // namespace

WorkerProcess::WorkerProcess(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>())
{
    const std::string program = ownProgram();
    std::string commandLine = quoted(program);
    for (const std::string& arg : args)
        commandLine += " " + quoted(arg);

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE childInput = nullptr, childOutput = nullptr;
    if (!CreatePipe(&childInput, &impl_->input, &inheritable, 0))
        throw HException(systemError("cannot start a worker"));
    if (!CreatePipe(&impl_->output, &childOutput, &inheritable, 0)) {
        const std::string problem = systemError("cannot start a worker");
        closeHandle(childInput);
        closeHandle(impl_->input);
        throw HException(problem);
    }
    // Only the worker's ends go to the worker. Workers are started one at a time on one
    // thread, so no other worker inherits these ends while they are inheritable.
    SetHandleInformation(impl_->input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl_->output, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);

    // Exactly these three handles go to the worker, whatever else this process holds
    // inheritable (handles it was given, pipes of other workers being started).
    HANDLE inherited[3] = {childInput, childOutput, nul};
    const DWORD inheritedCount = nul != INVALID_HANDLE_VALUE ? 3 : 2;
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBytes(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    const BOOL listMade = InitializeProcThreadAttributeList(list, 1, 0, &listSize);
    BOOL ok = listMade && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    inheritedCount * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput;
    startup.StartupInfo.hStdOutput = childOutput;
    startup.StartupInfo.hStdError = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION started = {};
    if (ok)
        ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, &started);
    const std::string problem = ok ? std::string() : systemError("cannot start a worker");
    if (listMade)
        DeleteProcThreadAttributeList(list);
    closeHandle(childInput);
    closeHandle(childOutput);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!ok) {
        closeHandle(impl_->input);
        closeHandle(impl_->output);
        throw HException(problem);
    }
    CloseHandle(started.hThread);
    impl_->process = started.hProcess;
}

WorkerProcess::~WorkerProcess()
{
    closeHandle(impl_->input);
    closeHandle(impl_->output);
    closeHandle(impl_->process);
}

bool WorkerProcess::readLine(std::string& line)
{
    for (;;) {
        const std::size_t end = impl_->buffer.find('\n');
        if (end != std::string::npos) {
            line = impl_->buffer.substr(0, end);
            impl_->buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        char bytes[4096];
        DWORD n = 0;
        if (!impl_->output || !ReadFile(impl_->output, bytes, sizeof bytes, &n, nullptr) || n == 0) {
            if (impl_->buffer.empty())
                return false;
            line.swap(impl_->buffer);
            impl_->buffer.clear();
            return true;
        }
        impl_->buffer.append(bytes, n);
    }
}

void WorkerProcess::requestStop()
{
    if (!impl_->input)
        return;
    const char byte = 's';
    DWORD written = 0;
    if (!WriteFile(impl_->input, &byte, 1, &written, nullptr))
        closeHandle(impl_->input);
}

void WorkerProcess::end()
{
    if (impl_->process)
        TerminateProcess(impl_->process, 1);
}

std::string WorkerProcess::wait()
{
    // Its output has ended: a worker that goes on without it is ended after a grace.
    if (WaitForSingleObject(impl_->process, 10'000) != WAIT_OBJECT_0) {
        end();
        WaitForSingleObject(impl_->process, INFINITE);
    }
    closeHandle(impl_->input);
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process, &code))
        return systemError("could not be waited for");
    return code <= 1 ? std::string() : "exited with status " + std::to_string(code);
}
