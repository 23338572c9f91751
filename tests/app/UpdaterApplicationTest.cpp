// Failures leaving a slot become "Error" boxes, one per failure, in order, and the
// program goes on dispatching.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include "app/UpdaterApplication.h"
#include "link/HException.h"
#include "page/FailureEvent.h"

namespace {

// Runs the dispatch and then the box it queued.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// An object whose event handler fails, as any handler of the program might.
class FailingHandler : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            throw HException("get loader info failed, unexpected tag returned");
        return QObject::event(event);
    }
};

// What the "Error" box showed, read while it is open.
struct ShownBox {
    bool found = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool hasParent = true;
    bool modal = false;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons standardButtons;
    qsizetype buttons = 0;
};

} // namespace

TEST(UpdaterApplication, EachFailureOfASlotShowsOneBoxWithItsExactText)
{
    QStringList boxes;
    UpdaterApplication::setErrorSink([&](const QString& text) { boxes << text; });
    const char* const outcomes[] = {"Erase failed : memory erase failed", nullptr, "connect failed"};
    int ran = 0;
    for (const char* failure : outcomes) {
        // A slot run by a timer, as a click's would be run by the button.
        QTimer::singleShot(0, qApp, [&ran, failure] {
            FailureEvent::runReporting([&ran, failure] {
                ++ran;
                if (failure)
                    throw HException(failure);
            });
        });
        settle();
    }
    UpdaterApplication::setErrorSink({});
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(boxes, (QStringList{"Erase failed : memory erase failed", "connect failed"}));
}

TEST(UpdaterApplication, AFailureFromAnyHandlerIsShownOnceItsDispatchIsOver)
{
    QStringList boxes;
    UpdaterApplication::setErrorSink([&](const QString& text) { boxes << text; });
    FailingHandler handler;
    QEvent event(QEvent::User);
    // Delivered straight, the way a signal's slot or a widget's handler is reached.
    EXPECT_TRUE(QCoreApplication::sendEvent(&handler, &event));
    EXPECT_TRUE(boxes.isEmpty()) << "no box inside the dispatch that failed";
    settle();
    EXPECT_EQ(boxes, QStringList{"get loader info failed, unexpected tag returned"});

    // Posted, and the dispatch goes on with the next event.
    bool nextDelivered = false;
    QCoreApplication::postEvent(&handler, new QEvent(QEvent::User));
    QTimer::singleShot(0, qApp, [&] { nextDelivered = true; });
    settle();
    UpdaterApplication::setErrorSink({});
    EXPECT_EQ(boxes.size(), 2);
    EXPECT_TRUE(nextDelivered);
}

TEST(UpdaterApplication, TheErrorBoxIsACriticalBoxWithoutParentTitledErrorWithOneOkButton)
{
    UpdaterApplication::setErrorSink({});
    ShownBox shown;
    // Looks at the box once it is open, then dismisses it as the user would.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, qApp, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        look.stop();
        shown.found = true;
        shown.title = box->windowTitle();
        shown.text = box->text();
        shown.icon = box->icon();
        shown.hasParent = box->parentWidget() != nullptr;
        shown.modal = box->isModal();
        shown.format = box->textFormat();
        shown.standardButtons = box->standardButtons();
        shown.buttons = box->buttons().size();
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    look.start(10);
    UpdaterApplication::reportError("Erase failed : memory erase failed");
    ASSERT_TRUE(shown.found);
    EXPECT_EQ(shown.title, QString("Error"));
    EXPECT_EQ(shown.text, QString("Erase failed : memory erase failed"));
    EXPECT_EQ(shown.icon, QMessageBox::Critical);
    EXPECT_FALSE(shown.hasParent);
    EXPECT_TRUE(shown.modal);
    EXPECT_EQ(shown.format, Qt::PlainText) << "the message exactly as carried";
    EXPECT_EQ(shown.standardButtons, QMessageBox::Ok);
    EXPECT_EQ(shown.buttons, 1);
}
