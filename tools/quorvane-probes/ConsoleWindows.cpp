// The console on Windows: the console screen buffer's width, and a control handler
// (it runs on a thread of its own) that counts Ctrl+C, Ctrl+Break and closing.
// A pipe whose reader went away is no signal here: the write fails, as on POSIX once
// SIGPIPE is ignored, and StopRequests sees it.
#include "Console.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>

namespace console {

namespace {

std::atomic<int> requests{0};
HANDLE wakeEvent = nullptr;
HANDLE finishedEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD type)
{
    const bool closing = type == CTRL_CLOSE_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing)
        return FALSE;
    // The third request falls through to the default handler, which ends the process.
    if (requests.fetch_add(1) + 1 > 2)
        return FALSE;
    if (wakeEvent)
        SetEvent(wakeEvent);
    // A closing console ends the process once this handler returns, whatever it
    // answers: hold on until the probe in hand is done, for as long as the system
    // grants (a few seconds), rather than cut its write short at once.
    if (closing && finishedEvent)
        WaitForSingleObject(finishedEvent, INFINITE);
    return TRUE;
}

} // namespace

int outputColumns()
{
    if (!_isatty(_fileno(stdout)))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

void catchStopRequests()
{
    if (!wakeEvent)
        wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!finishedEvent)
        finishedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int stopRequests()
{
    return requests.load();
}

bool waitForStopRequest(int milliseconds)
{
    if (stopRequests() > 0)
        return true;
    if (wakeEvent)
        WaitForSingleObject(wakeEvent, static_cast<DWORD>(milliseconds));
    else
        Sleep(static_cast<DWORD>(milliseconds));
    return stopRequests() > 0;
}

int coordinatorRequests()
{
    static int received = 0;
    static bool ended = false;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (!ended) {
        DWORD available = 0;
        // Fails once the coordinator's end is closed (ERROR_BROKEN_PIPE).
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
            ended = true;
            break;
        }
        if (available == 0)
            break;
        char bytes[64];
        DWORD n = 0;
        if (!ReadFile(in, bytes, available < sizeof bytes ? available : sizeof bytes, &n, nullptr) || n == 0) {
            ended = true;
            break;
        }
        received += static_cast<int>(n);
    }
    return ended && received == 0 ? 1 : received;
}

bool enableCursorMovement()
{
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
    constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void finishedWork()
{
    if (finishedEvent)
        SetEvent(finishedEvent);
}

} // namespace console
