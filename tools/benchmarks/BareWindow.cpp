// The baseline of the start-up benchmark: an empty Qt main window of the program's size,
// nothing else. With QUORVANE_EXIT_AFTER_FIRST_PAINT=1 it ends after its first paint,
// as quorvane-update does, so both are timed and weighed as whole processes alike.
// With --text it shows one line of text in the program's font: a reference for what
// painting any text at all costs (the font configuration, the font files, shaping).
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMainWindow>

#include "app/Program.h"
#include "app/QuitAfterFirstPaint.h"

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
    if (qEnvironmentVariable(exitAfterFirstPaintVariable) == "1")
        window.installEventFilter(new QuitAfterFirstPaint(&window));
    window.show();
    return QApplication::exec();
}
