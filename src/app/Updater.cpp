// Main window: layout, the poll's state table and the progress display.
#include "app/Updater.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "firmware/FirmwareCatalogue.h"
#include "link/HException.h"
#include "loader/Delay.h"
#include "page/InstallationSequence.h"
#include "page/PollDecision.h"
#include "page/QuorvaneUpdaterWidget.h"

namespace {

const char* const noDevicesText = "No devices connected, attach the Quorvane you wish to configure.";
const char* const multipleDevicesText = "Multiple devices connected, attach only one Quorvane.";
const char* const unsupportedText = "The attached Quorvane is not supported by Quorvane Update.";
const char* const readyText = "Device ready.";
const char* const busyText = "The attached Quorvane is being updated by another program.";

const char* const closeNoticeText
    = "The firmware is being installed. Closing now would leave the Quorvane half written, so "
      "Quorvane Update will close as soon as the installation has succeeded. If it fails, the "
      "window stays open and shows why.";

// Title bar, system menu, minimise and close; with the customise hint Qt leaves out the
// maximise button, and the fixed-size hint gives the dialog border.
constexpr Qt::WindowFlags updaterWindowFlags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
    | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
    | Qt::MSWindowsFixedSizeDialogHint;

QGroupBox* group(const QString& title, QWidget* parent, QBoxLayout* layout)
{
    auto* box = new QGroupBox(title, parent);
    box->setLayout(layout);
    return box;
}

} // namespace

Updater::Updater(QWidget* parent) : QMainWindow(parent, updaterWindowFlags)
{
    setObjectName("quorvane-s_updater");
    setWindowTitle("Quorvane Update");
    auto* central = new QWidget(this);
    buildWidgets(central);

    auto* timer = new QTimer(this);
    timer->setObjectName("pollTimer");
    connect(timer, &QTimer::timeout, this, &Updater::poll);
    timer->start(pollIntervalMs);

    poll();

    setFixedSize(650, 512);
    setCentralWidget(central);
    centreOnPrimaryScreen();

    // An installation keeps the window system's events flowing, at every progress report
    // and through the loader's pauses, so that a close request is answered at once;
    // eventFilter() keeps the user's input out meanwhile.
    QCoreApplication::instance()->installEventFilter(this);
    setPauseHook([this] {
        if (!pollEnabled)
            answerWindowSystem();
    });
}

Updater::~Updater()
{
    setPauseHook({});
    if (theUpdater == this)
        theUpdater = nullptr;
    // The page's link closes before the probe's lock is let go.
    if (currentPage)
        tearDownPage();
}

void Updater::buildWidgets(QWidget* central)
{
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(10);

    auto* hardwareRow = new QHBoxLayout;
    hardwareBox = group("Hardware", central, hardwareRow);
    variantLabel = new QLabel(hardwareBox);
    variantLabel->setToolTip("The variant of the currently connected Quorvane");
    serialLabel = new QLabel(hardwareBox);
    serialLabel->setToolTip("The serial number of the currently connected Quorvane");
    hardwareRow->addWidget(variantLabel);
    hardwareRow->addWidget(serialLabel);
    column->addWidget(hardwareBox);

    auto* firmwareColumn = new QVBoxLayout;
    firmwareBox = group("Firmware", central, firmwareColumn);
    pageStack = new QStackedWidget(firmwareBox);
    pageStack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    blankPage = new QWidget(pageStack);
    pageStack->addWidget(blankPage);
    firmwareColumn->addWidget(pageStack);
    column->addWidget(firmwareBox);

    auto* statusColumn = new QVBoxLayout;
    auto* statusBox = group("Status", central, statusColumn);
    statusBox->setObjectName("statusBox");
    statusLabel = new QLabel(statusBox);
    statusLabel->setObjectName("statusLabel");
    progressBar = new QProgressBar(statusBox);
    progressBar->setTextVisible(false);
    statusColumn->addWidget(statusLabel);
    statusColumn->addWidget(progressBar);
    column->addWidget(statusBox);

    hardwareBox->setObjectName("hardwareBox");
    firmwareBox->setObjectName("firmwareBox");
    serialLabel->setObjectName("serialLabel");
    variantLabel->setObjectName("variantLabel");
    pageStack->setObjectName("pageStack");
    blankPage->setObjectName("blankPage");
    progressBar->setObjectName("progressBar");
}

void Updater::centreOnPrimaryScreen()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect desk = screen->geometry();
    move((desk.left() + desk.right()) / 2 - width() / 2, (desk.top() + desk.bottom()) / 2 - height() / 2);
}

void Updater::poll()
{
    if (!pollEnabled)
        return;
    try {
        const std::vector<UsbDeviceInfo> devices = attachedQuorvaneDevices();
        const PollDecision decision
            = decidePoll(devices, currentPage != nullptr, currentSerial.toLatin1().toStdString(), pageCurrent);
        switch (decision.action) {
        case PollDecision::Action::keepPage: break;
        case PollDecision::Action::tearDownPage: tearDownPage(); break;
        case PollDecision::Action::showNoDevices: showNoSinglePage(noDevicesText); break;
        case PollDecision::Action::showMultipleDevices: showNoSinglePage(multipleDevicesText); break;
        case PollDecision::Action::buildPage:
            // The page opens the probe and holds it until torn down: not while another
            // program installs it. Asking costs no device I/O and never waits.
            pageLock = probelock::ProbeLock::tryTake(InstallationSequence::probeLockKey(devices.front()));
            if (pageLock->state() == probelock::ProbeLock::State::busy) {
                pageLock.reset();
                showNoSinglePage(busyText);
                break;
            }
            buildPage(devices.front(), decision.row->name);
            break;
        case PollDecision::Action::showUnsupported: setStatus(unsupportedText, false); break;
        }
    } catch (const HException& e) {
        if (!currentPage)
            pageLock.reset();
        setStatus(QString::fromLatin1(e.message()), false);
        setSerialNumber("");
        setVariant("");
        hardwareBox->setEnabled(true);
        firmwareBox->setEnabled(false);
        return;
    }
    pageCurrent = true;
}

void Updater::showNoSinglePage(const QString& status)
{
    setStatus(status, false);
    setSerialNumber("");
    setVariant("");
    hardwareBox->setEnabled(false);
    firmwareBox->setEnabled(false);
    currentSerial.clear();
    pageStack->setCurrentWidget(blankPage);
}

void Updater::buildPage(const UsbDeviceInfo& device, const char* variantName)
{
    auto* page = new QuorvaneUpdaterWidget(device, pageStack);
    currentPage = page;
    connect(page, &UpdaterWidget::progress, this, &Updater::progress);
    pageStack->addWidget(page);
    currentSerial = QString::fromLatin1(device.serialNumber());
    pageStack->setCurrentWidget(page);
    // The serial comes from the device; the rich-text label shows it as it is, never as markup.
    setSerialNumber(currentSerial.toHtmlEscaped());
    setVariant(QString::fromLatin1(variantName));
    firmwareBox->setEnabled(true);
    setStatus(readyText, false);
    hardwareBox->setEnabled(true);
}

void Updater::tearDownPage()
{
    pageStack->setCurrentWidget(blankPage);
    pageStack->removeWidget(currentPage);
    delete currentPage;
    currentPage = nullptr;
    pageLock.reset();
}

void Updater::invalidatePage()
{
    pageCurrent = false;
}

void Updater::progress(int step, int steps, const char* taskdesc, const char* /*units*/)
{
    if (taskdesc)
        setStatus(QString::fromLatin1(taskdesc), true);
    if (steps != -1)
        progressBar->setMaximum(steps);
    progressBar->setValue(step);
    if (progressBar->maximum() == step) {
        progressBar->setValue(0);
        setStatus("", true);
    }
    answerWindowSystem();
}

void Updater::answerWindowSystem()
{
    // All events, not ExcludeUserInputEvents: window systems file a close request under
    // user input, and it would wait unseen until the installation is over. Keyboard and
    // mouse input is dropped by eventFilter() instead.
    QCoreApplication::processEvents(QEventLoop::AllEvents, progressEventBudgetMs);
}

bool Updater::eventFilter(QObject* watched, QEvent* event)
{
    if (pollEnabled || !(event->isInputEvent() || event->type() == QEvent::Shortcut))
        return false;
    // The notice's own button and keys work: the user can put it away.
    if (closeNotice) {
        if (watched == closeNotice->windowHandle())
            return false;
        if (const auto* widget = qobject_cast<const QWidget*>(watched); widget && widget->window() == closeNotice.data())
            return false;
    }
    return true;
}

void Updater::closeEvent(QCloseEvent* event)
{
    if (pollEnabled) {
        QMainWindow::closeEvent(event);
        return;
    }
    // An installation is writing the probe. The user learns why the window stays, and it
    // goes once the installation is over. No modal box here: the installation runs on
    // while this window shows the notice.
    event->ignore();
    closeAfterInstallation = true;
    if (!closeNotice) {
        closeNotice = new QMessageBox(QMessageBox::Information, "Quorvane Update", closeNoticeText,
                                      QMessageBox::Ok, this);
        closeNotice->setObjectName("closeNotice");
        closeNotice->setWindowModality(Qt::NonModal);
        closeNotice->setAttribute(Qt::WA_DeleteOnClose);
    }
    if (closeNotice->isVisible())
        closeNotice->raise();
    else
        closeNotice->show();
}

void Updater::installationEnded(bool succeeded)
{
    if (!closeAfterInstallation)
        return;
    closeAfterInstallation = false;
    if (closeNotice)
        closeNotice->close();
    // After a failure the window stays for the "Error" box, so the user sees what state
    // the probe was left in. After success it closes once the install slot has returned.
    if (succeeded)
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

QString Updater::toSentence(const QString& text)
{
    if (text.isEmpty())
        return text;
    QString sentence = text;
    sentence[0] = sentence[0].toUpper();
    if (!sentence.endsWith('.'))
        sentence += '.';
    return sentence;
}

void Updater::setStatus(const QString& text, bool repaintNow)
{
    statusLabel->setText(toSentence(text));
    if (repaintNow)
        statusLabel->repaint();
}

void Updater::setSerialNumber(const QString& text)
{
    serialLabel->setText("<b>Serial Number:</b> " + text);
}

void Updater::setVariant(const QString& text)
{
    variantLabel->setText("<b>Variant:</b> " + text);
}
