// The main window's fixed parts: layout, status sentences and the progress display.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>

#include "app/Updater.h"
#include "platform/emulated/Clock.h"

namespace {

struct Window : ::testing::Test {
    void SetUp() override
    {
        emu::Clock::instance().useVirtualTime();
        updater = std::make_unique<Updater>();
        // Tests call poll() themselves; a real-time tick would only get in the way.
        updater->findChild<QTimer*>("pollTimer")->stop();
    }

    QString text(const char* name) { return updater->findChild<QLabel*>(name)->text(); }
    QProgressBar* bar() { return updater->findChild<QProgressBar*>("progressBar"); }

    std::unique_ptr<Updater> updater;
};

} // namespace

TEST(UpdaterSentence, FirstLetterUpperCaseAndOneFullStop)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"hardware error: target JTAG adapter data link read timed out",
         "Hardware error: target JTAG adapter data link read timed out."},
        {"Device ready.", "Device ready."},
        {"x", "X."},
        {".", "."},
        {"2 probes", "2 probes."},
        {"\xe9t\xe9", "\xc9t\xe9."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Updater::toSentence(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(Window, StartsWithoutProbeInItsFixedShape)
{
    EXPECT_EQ(updater->windowTitle(), "Quorvane Update");
    EXPECT_EQ(updater->objectName(), "quorvane-s_updater");
    EXPECT_EQ(updater->minimumSize(), QSize(650, 512));
    EXPECT_EQ(updater->maximumSize(), QSize(650, 512));
    EXPECT_FALSE(updater->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(updater->windowFlags() & Qt::WindowMinimizeButtonHint);

    EXPECT_EQ(text("statusLabel"), "No devices connected, attach the Quorvane you wish to configure.");
    EXPECT_EQ(text("serialLabel"), "<b>Serial Number:</b> ");
    EXPECT_EQ(text("variantLabel"), "<b>Variant:</b> ");
    EXPECT_FALSE(updater->findChild<QGroupBox*>("hardwareBox")->isEnabled());
    EXPECT_FALSE(updater->findChild<QGroupBox*>("firmwareBox")->isEnabled());
    auto* stack = updater->findChild<QStackedWidget*>("pageStack");
    EXPECT_EQ(stack->currentWidget(), updater->findChild<QWidget*>("blankPage"));
    EXPECT_FALSE(bar()->isTextVisible());

    // Order of the groups, top to bottom.
    const auto* hardware = updater->findChild<QGroupBox*>("hardwareBox");
    const auto* firmware = updater->findChild<QGroupBox*>("firmwareBox");
    EXPECT_EQ(hardware->title(), "Hardware");
    EXPECT_EQ(firmware->title(), "Firmware");
    const QLayout* column = updater->centralWidget()->layout();
    EXPECT_EQ(column->indexOf(hardware), 0);
    EXPECT_EQ(column->indexOf(firmware), 1);
    EXPECT_EQ(column->indexOf(bar()->parentWidget()), 2);
}

TEST_F(Window, ProgressShowsTheTaskFillsTheBarAndClearsWhenDone)
{
    updater->progress(0, 1000, "Erasing memory, do not remove Quorvane", "bytes");
    EXPECT_EQ(text("statusLabel"), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar()->maximum(), 1000);
    EXPECT_EQ(bar()->value(), 0);

    updater->progress(400, -1, nullptr, nullptr);
    EXPECT_EQ(text("statusLabel"), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar()->maximum(), 1000);
    EXPECT_EQ(bar()->value(), 400);

    updater->progress(1000, -1, nullptr, nullptr);
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(text("statusLabel"), "");
}
