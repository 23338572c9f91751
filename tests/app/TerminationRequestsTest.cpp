// The window's hold on the termination signals lasts as long as its TerminationRequests:
// afterwards each signal reaches whatever handled it before (the program's own end, a
// test's handler), not a socket whose reader is gone.
#include <gtest/gtest.h>

#include <QtGlobal>

#ifndef Q_OS_WIN

#include <QWidget>
#include <csignal>

#include "app/TerminationRequests.h"

namespace {

volatile std::sig_atomic_t before = 0;

extern "C" void handlerBefore(int)
{
    before = before + 1;
}

void (*handlerOf(int signal))(int)
{
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(TerminationRequests, GivesEachSignalBackToItsHandlerBeforeWhenItEnds)
{
    const int stopSignals[] = {SIGTERM, SIGHUP, SIGINT};
    struct sigaction mine {};
    mine.sa_handler = handlerBefore;
    sigemptyset(&mine.sa_mask);
    struct sigaction original[3] {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::sigaction(stopSignals[i], &mine, &original[i]), 0);
    {
        QWidget window;
        const TerminationRequests requests(window);
        for (const int signal : stopSignals)
            EXPECT_NE(handlerOf(signal), handlerBefore) << signal;
    }
    for (const int signal : stopSignals) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(handlerOf(signal), handlerBefore);
        const int count = before;
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_EQ(before, count + 1);
    }
    for (int i = 0; i < 3; ++i)
        ::sigaction(stopSignals[i], &original[i], nullptr);
}

} // namespace

#endif
