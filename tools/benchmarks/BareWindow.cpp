// The baseline of the start-up benchmark: an empty Qt main window of the program's size,
// nothing else. With QUORVANE_EXIT_AFTER_FIRST_PAINT=1 it ends after its first paint,
// as quorvane-update does, so both are timed and weighed as whole processes alike.
// With --text it shows one line of text in the program's font: a reference for what
// painting any text at all costs (the font configuration, the font files, shaping).
#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QMainWindow>

namespace {

class QuitAfterFirstPaint : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                                      Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const bool withText = argc > 1 && QString::fromLocal8Bit(argv[1]) == "--text";
    if (withText)
        QApplication::setFont(QFont("Tahoma", 8));
    QMainWindow window;
    if (withText)
        window.setCentralWidget(new QLabel("Quorvane Update", &window));
    window.setWindowTitle("Bare window");
    window.setFixedSize(650, 512);
    if (qEnvironmentVariable("QUORVANE_EXIT_AFTER_FIRST_PAINT") == "1")
        window.installEventFilter(new QuitAfterFirstPaint(&window));
    window.show();
    return QApplication::exec();
}
