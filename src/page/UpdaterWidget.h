// Base of every device page: the progress signal that the main window shows.
#pragma once

#include <QWidget>

class UpdaterWidget : public QWidget {
    Q_OBJECT

public:
    explicit UpdaterWidget(QWidget* parent = nullptr) : QWidget(parent) {}

signals:
    // step: amount done; steps: new total, or -1 for unchanged; taskdesc: status text
    // or null; units: unit word or null (carried, not shown).
    void progress(int step, int steps, const char* taskdesc, const char* units);
};
