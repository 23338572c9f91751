// The main window's fixed parts: layout, status sentences and the progress display.
#include "UpdaterFixture.h"

#include <QLayout>
#include <QProgressBar>

using testsupport::child;

namespace {

// An empty bus: the window as it starts without a probe.
struct Window : testsupport::UpdaterFixture {
    void SetUp() override
    {
        UpdaterFixture::SetUp();
        start();
    }

    QProgressBar& bar() { return child<QProgressBar>(updater.get(), "progressBar"); }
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

    EXPECT_EQ(status(), "No devices connected, attach the Quorvane you wish to configure.");
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> ");
    EXPECT_EQ(variantText(), "<b>Variant:</b> ");
    EXPECT_FALSE(hardwareEnabled());
    EXPECT_FALSE(firmwareEnabled());
    EXPECT_EQ(child<QStackedWidget>(updater.get(), "pageStack").currentWidget(),
              &child<QWidget>(updater.get(), "blankPage"));
    EXPECT_FALSE(bar().isTextVisible());

    // Order of the groups, top to bottom.
    auto& hardware = child<QGroupBox>(updater.get(), "hardwareBox");
    auto& firmware = child<QGroupBox>(updater.get(), "firmwareBox");
    EXPECT_EQ(hardware.title(), "Hardware");
    EXPECT_EQ(firmware.title(), "Firmware");
    const QLayout& column = child<QLayout>(updater->centralWidget(), nullptr);
    EXPECT_EQ(column.indexOf(&hardware), 0);
    EXPECT_EQ(column.indexOf(&firmware), 1);
    EXPECT_EQ(column.indexOf(bar().parentWidget()), 2);
}

TEST_F(Window, ProgressShowsTheTaskFillsTheBarAndClearsWhenDone)
{
    updater->progress(0, 1000, "Erasing memory, do not remove Quorvane", "bytes");
    EXPECT_EQ(status(), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar().maximum(), 1000);
    EXPECT_EQ(bar().value(), 0);

    updater->progress(400, -1, nullptr, nullptr);
    EXPECT_EQ(status(), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar().maximum(), 1000);
    EXPECT_EQ(bar().value(), 400);

    updater->progress(1000, -1, nullptr, nullptr);
    EXPECT_EQ(bar().value(), 0);
    EXPECT_EQ(status(), "");
}
