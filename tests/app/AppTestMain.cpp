// Runs the shell's tests inside the program's own application object, off screen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>

#include "app/UpdaterApplication.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // A key of this process alone: the tests never meet a running program or each other.
    const QString key = QString("quorvane-test-%1").arg(QCoreApplication::applicationPid());
    UpdaterApplication app(key, argc, argv);
    QApplication::setFont(QFont("Tahoma", 8));
    return RUN_ALL_TESTS();
}
