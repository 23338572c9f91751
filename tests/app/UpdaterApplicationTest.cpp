// Failures leaving a slot become "Error" boxes, one per failure, in order, and the
// program goes on dispatching.
#include <gtest/gtest.h>

#include <QCoreApplication>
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
