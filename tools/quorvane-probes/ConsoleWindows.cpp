// The console on Windows: the console screen buffer's width, and a control handler
// (it runs on a thread of its own) that counts Ctrl+C, Ctrl+Break and closing.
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

BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // The third request falls through to the default handler, which ends the process.
    if (requests.fetch_add(1) + 1 > 2)
        return FALSE;
    if (wakeEvent)
        SetEvent(wakeEvent);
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

} // namespace console
