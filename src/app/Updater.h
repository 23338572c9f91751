// The main window: which probe is attached, its device page, the status line and the
// progress bar, and the once-a-second poll that keeps them in step with the bus.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <optional>

#include "page/PageHost.h"
#include "platform/ProbeLock.h"

class QGroupBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QStackedWidget;
class UpdaterWidget;
struct UsbDeviceInfo;

class Updater : public QMainWindow, public PageHost {
    Q_OBJECT

public:
    static constexpr int pollIntervalMs = 1000;
    // Longest stretch spent at a time keeping the window painted during an installation.
    static constexpr int progressEventBudgetMs = 3000;

    explicit Updater(QWidget* parent = nullptr);
    ~Updater() override;

    void invalidatePage() override;
    void installationEnded(bool succeeded) override;

    // "Hello world" -> "Hello world."; empty stays empty.
    static QString toSentence(const QString& text);

public slots:
    void progress(int step, int steps, const char* taskdesc, const char* units);

protected slots:
    void poll();

protected:
    // An installation cannot be abandoned halfway: a close request while one runs is
    // put off, with a notice saying so, and carried out once the installation succeeded.
    void closeEvent(QCloseEvent* event) override;
    // While an installation runs, keyboard and mouse input reach no window of the
    // program but the close notice (installed on the application).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWidgets(QWidget* central);
    void showNoSinglePage(const QString& status);
    void buildPage(const UsbDeviceInfo& device, const char* variantName);
    void tearDownPage();
    void setStatus(const QString& text, bool repaintNow);
    void setSerialNumber(const QString& text);
    void setVariant(const QString& text);
    void centreOnPrimaryScreen();
    // Paints the window and answers the window system while an installation runs.
    void answerWindowSystem();

    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QGroupBox* hardwareBox = nullptr;
    QLabel* serialLabel = nullptr;
    QLabel* variantLabel = nullptr;
    QGroupBox* firmwareBox = nullptr;
    QStackedWidget* pageStack = nullptr;
    QWidget* blankPage = nullptr;
    UpdaterWidget* currentPage = nullptr;
    QString currentSerial;
    // False: the page shown is out of date and the next poll tears it down.
    bool pageCurrent = true;
    // The user asked to close while an installation ran.
    bool closeAfterInstallation = false;
    QPointer<QMessageBox> closeNotice;
    // The shown probe is this window's while its page is up (see probelock::ProbeLock).
    std::optional<probelock::ProbeLock> pageLock;
};
