// The first copy's run: the main window comes up, and closing it ends the run with 0.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "page/PageHost.h"
#include "platform/emulated/Clock.h"

namespace {

// Ends a run that did not end by itself within a minute, and remembers that it had to.
class StuckRunGuard {
public:
    StuckRunGuard()
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, QCoreApplication::instance(), [this] {
            stuck = true;
            QCoreApplication::quit();
        });
        timer_.start(60000);
    }
    bool stuck = false;

private:
    QTimer timer_;
};

} // namespace

TEST(Program, ClosingTheMainWindowEndsTheRunWithZero)
{
    emu::Clock::instance().useVirtualTime();
    auto& app = *static_cast<UpdaterApplication*>(QCoreApplication::instance());
    bool shown = false;
    QTimer::singleShot(0, &app, [&] {
        QWidget* window = app.mainWidget();
        shown = window && window->isVisible() && theUpdater != nullptr;
        if (window)
            window->close();
    });
    StuckRunGuard guard;
    EXPECT_EQ(runFirstCopy(app), 0);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(guard.stuck);
    EXPECT_EQ(theUpdater, nullptr) << "the window is gone with the run";
}

namespace {

// Sees every paint of the program's main window, whoever paints it.
class MainWindowPaints : public QObject {
public:
    explicit MainWindowPaints(SingleApplication& app) : app_(app) { app_.installEventFilter(this); }
    ~MainWindowPaints() override { app_.removeEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched == app_.mainWidget())
            seen = true;
        return false;
    }

private:
    SingleApplication& app_;
};

} // namespace

TEST(Program, TheSmokeRunEndsAfterTheFirstPaint)
{
    emu::Clock::instance().useVirtualTime();
    auto& app = *static_cast<UpdaterApplication*>(QCoreApplication::instance());
    qputenv(exitAfterFirstPaintVariable, "1");
    MainWindowPaints paints(app);
    StuckRunGuard guard;
    EXPECT_EQ(runFirstCopy(app), 0);
    qunsetenv(exitAfterFirstPaintVariable);
    EXPECT_FALSE(guard.stuck) << "the run must end by itself once the window is painted";
    EXPECT_TRUE(paints.seen);
}

TEST(Program, ItsWindowsCarryTheProgramsIconInBothRenderedSizes)
{
    const QIcon icon = QApplication::windowIcon();
    for (int size : {48, 256})
        EXPECT_EQ(icon.actualSize(QSize(size, size)), QSize(size, size)) << size;
}
