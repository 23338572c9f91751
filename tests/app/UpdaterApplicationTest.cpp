// Failures escaping a slot become "Error" boxes, one per failure, and the loop goes on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QStringList>

#include "app/UpdaterApplication.h"
#include "link/HException.h"

namespace {

// Throws from inside event dispatch, the way a slot run by a click or a timer would.
class Failing : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw HException(message);
        return QObject::event(e);
    }
    std::string message;
};

// Runs the dispatch and then the box it queued.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(UpdaterApplication, EachEscapedFailureShowsOneBoxWithItsExactText)
{
    QStringList boxes;
    UpdaterApplication::setErrorSink([&](const QString& text) { boxes << text; });
    Failing target;
    const std::string failures[] = {"Erase failed : memory erase failed", "connect failed"};
    for (qsizetype i = 0; i < 2; ++i) {
        target.message = failures[i];
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        settle();
        EXPECT_EQ(boxes.size(), i + 1) << "one box per failure, each as it happens";
    }
    // Still dispatching afterwards.
    target.message = "third";
    QEvent direct(QEvent::User);
    QCoreApplication::sendEvent(&target, &direct);
    settle();
    UpdaterApplication::setErrorSink({});
    EXPECT_EQ(boxes, (QStringList{"Erase failed : memory erase failed", "connect failed", "third"}));
}
