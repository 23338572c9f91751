// The main window's fixed parts: texts, fonts, layout, window flags, status sentences
// and the progress display.
#include "UpdaterFixture.h"

#include <QBoxLayout>
#include <QFont>
#include <QKeySequence>
#include <QLayout>
#include <QProgressBar>
#include <QSizePolicy>

using testsupport::child;
using testsupport::SimBench;

namespace {

// An empty bus: the window as it starts without a probe.
struct Window : testsupport::UpdaterFixture {
    // The base class prepares the bench first, then start() makes its poll on the empty bus. Each
    // test of this fixture therefore begins with a window that has already reported that no device
    // is connected.
    void SetUp() override
    {
        UpdaterFixture::SetUp();
        start();
    }

    QProgressBar& bar() { return child<QProgressBar>(updater.get(), "progressBar"); }
};

// A property's value as one comparable text.
QString shown(const QVariant& value)
{
    // Fonts, sizes and size policies have no short text of their own in QVariant, so they are
    // spelled out to fit a table with one string per property.
    switch (value.typeId()) {
    case QMetaType::QFont: {
        const QFont font = value.value<QFont>();
        // A normal Tahoma of 8 points becomes "Tahoma, 8 pt, weight 400, upright", so a mismatch
        // shows at once which part of the font differs.
        return QString("%1, %2 pt, weight %3, %4")
            .arg(font.family())
            .arg(font.pointSize())
            .arg(font.weight())
            .arg(font.italic() ? "italic" : "upright");
    }
    case QMetaType::QSize:
        return QString("%1 x %2").arg(value.toSize().width()).arg(value.toSize().height());
    case QMetaType::QKeySequence:
        return value.value<QKeySequence>().toString();
    case QMetaType::QSizePolicy: {
        const auto policy = value.value<QSizePolicy>();
        // The policies are printed as their enum numbers, horizontal first.
        return QString("%1/%2").arg(policy.horizontalPolicy()).arg(policy.verticalPolicy());
    }
    default:
        // Strings pass through, booleans become "true" or "false", and an enum known to Qt's
        // meta-object system gives its key name, such as NoWrap.
        return value.toString();
    }
}

// The widgets a layout holds, top to bottom or left to right.
QList<QWidget*> widgetsIn(const QLayout* layout)
{
    QList<QWidget*> widgets;
    // A null layout gives an empty list, so a missing layout fails the comparison instead of
    // crashing here. An item that is a spacer or a nested layout has no widget and adds a null
    // entry, which keeps the positions and the count true.
    for (int i = 0; layout && i < layout->count(); ++i)
        widgets << layout->itemAt(i)->widget();
    return widgets;
}

} // namespace

TEST_F(Window, TextsFontsAndSettingsOfEveryWidgetAreExact)
{
    // A probe whose page shows, so that the page's widgets are there too.
    bench.plug({.productId = 16, .serial = "0412F0F0"});
    // The fixture's start() saw an empty bus, so the probe plugged in since then needs this tick
    // to get its page.
    poll();
    ASSERT_NE(page(), nullptr);

    const char* const tahoma = "Tahoma, 8 pt, weight 400, upright";
    // arg() replaces both places of %1 with the same number. Expanding is 7, so the text is "7/7",
    // the form that shown() gives for a policy.
    const QString expanding = QString("%1/%1").arg(QSizePolicy::Expanding);
    const struct {
        const char* object;
        const char* property;
        QString value;
    } cases[] = {
        {"quorvane-s_updater", "windowTitle", "Quorvane Update"},
        {"quorvane-s_updater", "minimumSize", "650 x 512"},
        {"quorvane-s_updater", "maximumSize", "650 x 512"},
        {"quorvane-s_updater", "size", "650 x 512"},
        {"quorvane-s_updater", "font", tahoma},
        {"hardwareBox", "title", "Hardware"},
        {"variantLabel", "toolTip", "The variant of the currently connected Quorvane"},
        {"variantLabel", "textFormat", "AutoText"},
        {"serialLabel", "toolTip", "The serial number of the currently connected Quorvane"},
        {"firmwareBox", "title", "Firmware"},
        {"pageStack", "sizePolicy", expanding},
        {"statusBox", "title", "Status"},
        {"statusLabel", "font", tahoma},
        {"progressBar", "textVisible", "false"},
        {"installedFirmwareBox", "title", "Currently Installed Firmware"},
        {"installedVersionLabel", "toolTip",
         "The version description of the firmware currently installed on the Quorvane"},
        {"installedVersionLabel", "font", tahoma},
        {"installFirmwareBox", "title", "Install Firmware"},
        {"imageVersionLabel", "toolTip", "The version description of the currently selected firmware image file"},
        {"releaseNotesView", "font", "Courier New, 8 pt, weight 400, upright"},
        {"releaseNotesView", "lineWrapMode", "NoWrap"},
        {"releaseNotesView", "readOnly", "true"},
        {"installButton", "text", "&Install Firmware"},
        {"installButton", "shortcut", "Alt+I"},
        {"installButton", "default", "true"},
        {"installButton", "toolTip", "Click to download selected firmware image onto Quorvane"},
        {"installButton", "font", tahoma},
    };
    for (const auto& c : cases) {
        // A search for children does not find the window itself, so its own rows are matched by
        // object name first.
        const QObject* object = updater->objectName() == c.object ? updater.get() : &child<QObject>(updater.get(), c.object);
        // An unknown property yields an invalid value and thus an empty text. No row expects an
        // empty text, so a misspelt property name fails.
        EXPECT_EQ(shown(object->property(c.property)), c.value) << c.object << '.' << c.property;
    }

    // The window's column: margin 5, spacing 10; the groups top to bottom; the variant
    // left of the serial number; the status line above the bar.
    const QLayout* column = updater->centralWidget()->layout();
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->contentsMargins(), QMargins(5, 5, 5, 5));
    EXPECT_EQ(column->spacing(), 10);
    // Comparing whole lists checks the order and also rules out anything extra in the layout.
    EXPECT_EQ(widgetsIn(column), (QList<QWidget*>{&child<QWidget>(updater.get(), "hardwareBox"),
                                                  &child<QWidget>(updater.get(), "firmwareBox"),
                                                  &child<QWidget>(updater.get(), "statusBox")}));
    EXPECT_EQ(widgetsIn(child<QWidget>(updater.get(), "hardwareBox").layout()),
              (QList<QWidget*>{&child<QWidget>(updater.get(), "variantLabel"),
                               &child<QWidget>(updater.get(), "serialLabel")}));
    EXPECT_EQ(widgetsIn(child<QWidget>(updater.get(), "statusBox").layout()),
              (QList<QWidget*>{&child<QWidget>(updater.get(), "statusLabel"), &bar()}));

    // The page: one box (margin 2, spacing 2) in a layout without margin, holding the
    // installed group, an empty label and the install group, whose last row is an
    // empty label that takes the spare width, then the button at the right edge.
    const QLayout* pageLayout = page()->layout();
    ASSERT_NE(pageLayout, nullptr);
    EXPECT_EQ(pageLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    const QList<QWidget*> outer = widgetsIn(pageLayout);
    // The size checks in this part are assertions that end the test, because the lines after them
    // index into the lists.
    ASSERT_EQ(outer.size(), 1);
    const QLayout* box = outer.front()->layout();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->contentsMargins(), QMargins(2, 2, 2, 2));
    EXPECT_EQ(box->spacing(), 2);
    const QList<QWidget*> groups = widgetsIn(box);
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0], &child<QWidget>(page(), "installedFirmwareBox"));
    // This label is reached by its position, so its type and its empty text are checked rather
    // than its identity.
    auto* separator = qobject_cast<QLabel*>(groups[1]);
    ASSERT_NE(separator, nullptr);
    EXPECT_EQ(separator->text(), "");
    EXPECT_EQ(groups[2], &child<QWidget>(page(), "installFirmwareBox"));
    const QList<QWidget*> install = widgetsIn(groups[2]->layout());
    ASSERT_EQ(install.size(), 3);
    EXPECT_EQ(install[0], &child<QWidget>(page(), "imageVersionLabel"));
    EXPECT_EQ(install[1], &child<QWidget>(page(), "releaseNotesView"));
    // Stretch factors belong to QBoxLayout, not to the general QLayout, hence the cast.
    const auto* row = qobject_cast<const QBoxLayout*>(install[2]->layout());
    ASSERT_NE(row, nullptr);
    const QList<QWidget*> rowWidgets = widgetsIn(row);
    ASSERT_EQ(rowWidgets.size(), 2);
    auto* spacer = qobject_cast<QLabel*>(rowWidgets[0]);
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->text(), "");
    // With this factor the empty label takes the spare width and so pushes the button to the
    // right.
    EXPECT_EQ(row->stretch(0), 1);
    EXPECT_EQ(rowWidgets[1], installButton());
}

TEST_F(Window, HasTitleBarSystemMenuMinimiseAndCloseButNoMaximise)
{
    const struct {
        Qt::WindowType hint;
        const char* name;
        bool set;
    } cases[] = {
        {Qt::WindowTitleHint, "title bar", true},
        {Qt::WindowSystemMenuHint, "system menu", true},
        {Qt::WindowMinimizeButtonHint, "minimise button", true},
        {Qt::WindowCloseButtonHint, "close button", true},
        // Without it Qt would add its defaults, the maximise button among them.
        {Qt::CustomizeWindowHint, "only the hints asked for", true},
        {Qt::WindowMaximizeButtonHint, "maximise button", false},
        {Qt::MSWindowsFixedSizeDialogHint, "fixed dialog border", true},
    };
    // windowType() leaves out the hint bits, so the kind of window is checked here and the hints
    // one by one below.
    EXPECT_EQ(updater->windowType(), Qt::Window);
    EXPECT_EQ(updater->parentWidget(), nullptr);
    for (const auto& c : cases)
        EXPECT_EQ(updater->windowFlags().testFlag(c.hint), c.set) << c.name;
}

TEST(UpdaterSentence, FirstLetterUpperCaseAndOneFullStop)
{
    // An empty text stays empty instead of becoming a lone full stop, and a stop already there is
    // not doubled. A leading digit has no upper case and stays. In the last row only the first
    // accented letter changes, so the rule covers more than ASCII and leaves the rest of the text
    // alone.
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
    // Both columns are read as Latin-1. The usual conversion from char* expects UTF-8 and would
    // not accept the single accented bytes of the last row.
    for (const auto& c : cases)
        EXPECT_EQ(Updater::toSentence(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(Window, StartsWithoutProbeWithEmptyLabelsAndBothGroupsDisabled)
{
    EXPECT_EQ(status(), "No devices connected, attach the Quorvane you wish to configure.");
    // The poll without a probe writes the bare captions and disables both groups; a window that
    // has just been built has empty labels and enabled groups.
    EXPECT_EQ(serialText(), "<b>Serial Number:</b> ");
    EXPECT_EQ(variantText(), "<b>Variant:</b> ");
    EXPECT_FALSE(hardwareEnabled());
    EXPECT_FALSE(firmwareEnabled());
    // The stack still has a current widget without a probe: its blank page.
    EXPECT_EQ(child<QStackedWidget>(updater.get(), "pageStack").currentWidget(),
              &child<QWidget>(updater.get(), "blankPage"));
}

TEST_F(Window, ProgressShowsTheTaskFillsTheBarAndClearsWhenDone)
{
    // The call that opens a task gives its total and its name, and the name is shown as a sentence
    // with a full stop added.
    updater->progress(0, 1000, "Erasing memory, do not remove Quorvane", "bytes");
    EXPECT_EQ(status(), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar().maximum(), 1000);
    EXPECT_EQ(bar().value(), 0);

    // A total of -1 and null texts keep what the opening call set, so the maximum stays 1000 and
    // only the bar moves, to 400.
    updater->progress(400, -1, nullptr, nullptr);
    EXPECT_EQ(status(), "Erasing memory, do not remove Quorvane.");
    EXPECT_EQ(bar().maximum(), 1000);
    EXPECT_EQ(bar().value(), 400);

    // The value has reached the total remembered from the first call, 1000, which ends the task:
    // the bar returns to 0 and the status line is emptied, although this call names neither a
    // total nor a text.
    updater->progress(1000, -1, nullptr, nullptr);
    EXPECT_EQ(bar().value(), 0);
    EXPECT_EQ(status(), "");
}
