// The first copy's run: the main window comes up, and closing it ends the run with 0.
#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>

#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "page/PageHost.h"
#include "platform/emulated/Clock.h"

TEST(Program, ClosingTheMainWindowEndsTheRunWithZero)
{
    emu::Clock::instance().useVirtualTime();
    auto& app = *static_cast<UpdaterApplication*>(QCoreApplication::instance());
    bool shown = false;
    bool stuck = false;
    QTimer::singleShot(0, &app, [&] {
        QWidget* window = app.mainWidget();
        shown = window && window->isVisible() && theUpdater != nullptr;
        if (window)
            window->close();
    });
    // Fires only when closing the window did not end the loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &app, [&] {
        stuck = true;
        QCoreApplication::quit();
    });
    guard.start(60000);
    EXPECT_EQ(runFirstCopy(app), 0);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stuck);
    EXPECT_EQ(theUpdater, nullptr) << "the window is gone with the run";
}
