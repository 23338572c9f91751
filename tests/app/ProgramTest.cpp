// The first copy's run: the window comes up in the program's font, and a close request
// from outside (the window manager's) ends the run with 0, at once, or once the
// installation that was running then has succeeded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <vector>

#include "app/Program.h"
#include "app/UpdaterApplication.h"
#include "firmware/FirmwareCatalogue.h"
#include "page/PageHost.h"
#include "page/UpdaterWidget.h"
#include "support/SimBench.h"

namespace {

// Ends a run that did not end by itself within a minute, and remembers that it had to.
class StuckRunGuard {
public:
    StuckRunGuard()
    {
        timer_.setSingleShot(true);
        // Not quit(): that asks the windows to close as well, and a window that refuses
        // would keep the run going.
        QObject::connect(&timer_, &QTimer::timeout, QCoreApplication::instance(), [this] {
            stuck = true;
            QCoreApplication::exit(0);
        });
        timer_.start(60000);
    }
    bool stuck = false;

private:
    QTimer timer_;
};

} // namespace

TEST(Program, ACloseRequestFromOutsideEndsTheRunWithZero)
{
    auto& app = *static_cast<UpdaterApplication*>(QCoreApplication::instance());
    for (const bool installing : {false, true}) {
        SCOPED_TRACE(installing ? "asked while installing" : "asked while idle");
        testsupport::SimBench bench;
        sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412C105"});
        const FirmwareImageEntry& row = *findFirmwareImage(testsupport::SimBench::deviceInfo(probe));
        // Another font beforehand, so that the run's own shows.
        QApplication::setFont(QFont("Sans", 11));
        bool shown = false;
        QFont font;
        bool keptOpenWhileInstalling = true;
        QTimer::singleShot(0, &app, [&] {
            QWidget* window = app.mainWidget();
            shown = window && window->isVisible() && window->windowHandle() && theUpdater != nullptr;
            font = QApplication::font();
            if (!shown)
                return;
            if (!installing) {
                // What the window manager's close button (WM_DELETE_WINDOW, WM_CLOSE) comes to.
                window->windowHandle()->close();
                return;
            }
            auto* page = window->findChild<UpdaterWidget*>();
            auto* button = window->findChild<QPushButton*>("installButton");
            ASSERT_TRUE(page && button);
            QObject::connect(page, &UpdaterWidget::progress, page, [&, window](int, int, const char*, const char*) {
                window->windowHandle()->close();
                keptOpenWhileInstalling &= window->isVisible();
            });
            button->click();
        });
        StuckRunGuard guard;
        EXPECT_EQ(runFirstCopy(app), 0);
        EXPECT_TRUE(shown);
        EXPECT_EQ(font.family(), QString("Tahoma"));
        EXPECT_EQ(font.pointSize(), 8);
        EXPECT_FALSE(guard.stuck);
        EXPECT_TRUE(keptOpenWhileInstalling);
        EXPECT_EQ(theUpdater, nullptr) << "the window is gone with the run";
        const std::vector<std::uint8_t> image(row.image, row.image + row.imageSize);
        EXPECT_EQ(probe.flash(row.loadAddress, row.imageSize) == image, installing)
            << "an installation that was asked to close ran to its end";
    }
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
