// Device page: built from the probe's loader answer and the catalogue row of its variant.
#include "page/QuorvaneUpdaterWidget.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"
#include "loader/LoaderProtocol.h"
#include "page/FailureEvent.h"
#include "page/PageHost.h"

namespace {

// Builds the page in the constructor and fills it from two sources: the probe's loader, asked over
// a link that the page then keeps, and the catalogue row of the built-in image. A click on the
// button runs updateFirmware, which takes that same link through connect, erase, download, verify
// and disconnect, in that order. The window's poll is held off meanwhile through theUpdater. A
// failure travels as an exception to the click handler, and a guard object restores the button and
// the poll on the way out.
const char* const versionCaption = "<b>Version: </b>";

// A group box whose children stack in one column, as the page's groups do.
QGroupBox* columnGroup(const QString& title, QWidget* parent, QVBoxLayout*& column)
{
    auto* box = new QGroupBox(title, parent);
    // Giving the box to the layout's constructor installs the layout on it, so the box owns it and
    // widgets added to column become the box's children.
    column = new QVBoxLayout(box);
    return box;
}

} // namespace

// The lookup may yield no row; the page is still built, with its install button disabled. The
// empty opener makes readInstalledFirmware fall back to openDataLink.
QuorvaneUpdaterWidget::QuorvaneUpdaterWidget(const UsbDeviceInfo& device, QWidget* parent)
    : QuorvaneUpdaterWidget(device, findFirmwareImage(device), {}, parent)
{
}

QuorvaneUpdaterWidget::QuorvaneUpdaterWidget(const UsbDeviceInfo& device, const FirmwareImageEntry* row,
                                             InstallationSequence::LinkOpener openLink, QWidget* parent)
    : UpdaterWidget(parent), deviceInfo(device), row_(row), openLink_(std::move(openLink))
{
    // Must come first: the connection and both fill steps below use the widget pointers that this
    // sets.
    buildWidgets();
    // A failed installation is reported by the application, not unwound through Qt.
    connect(installButton, &QPushButton::clicked, this,
            [this] { FailureEvent::runReporting([this] { updateFirmware(); }); });
    // A throw from here on destroys the half-built page; `link` releases what was opened.
    readInstalledFirmware();
    updateImageInfo();
}

// Defined here rather than in the header, where HDataLink is only declared: destroying the
// unique_ptr needs the complete type.
QuorvaneUpdaterWidget::~QuorvaneUpdaterWidget() = default;

void QuorvaneUpdaterWidget::buildWidgets()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new QWidget(this);
    outer->addWidget(box, 0);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(2, 2, 2, 2);
    boxLayout->setSpacing(2);

    QVBoxLayout* column = nullptr;
    QGroupBox* installed = columnGroup("Currently Installed Firmware", box, column);
    installed->setObjectName("installedFirmwareBox");
    installedVersionLabel = new QLabel(installed);
    installedVersionLabel->setObjectName("installedVersionLabel");
    installedVersionLabel->setToolTip("The version description of the firmware currently installed on the Quorvane");
    column->addWidget(installedVersionLabel);
    boxLayout->addWidget(installed);

    // An empty label serves as the gap between the two groups.
    boxLayout->addWidget(new QLabel(box));

    // Points column at the second group's layout, so widgets added from here on land in this group
    // and no longer in the first.
    QGroupBox* install = columnGroup("Install Firmware", box, column);
    install->setObjectName("installFirmwareBox");
    imageVersionLabel = new QLabel(install);
    imageVersionLabel->setObjectName("imageVersionLabel");
    imageVersionLabel->setToolTip("The version description of the currently selected firmware image file");
    column->addWidget(imageVersionLabel);

    releaseNotesView = new QTextEdit(install);
    releaseNotesView->setObjectName("releaseNotesView");
    releaseNotesView->setReadOnly(true);
    releaseNotesView->setFont(QFont("Courier New", 8));
    releaseNotesView->setLineWrapMode(QTextEdit::NoWrap);
    column->addWidget(releaseNotesView);

    auto* buttonRow = new QWidget(install);
    auto* rowLayout = new QHBoxLayout(buttonRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    // The empty label has the row's only stretch factor, so it takes the spare width and keeps the
    // button at the far end.
    rowLayout->addWidget(new QLabel(buttonRow), 1);
    installButton = new QPushButton("&Install Firmware", buttonRow);
    installButton->setObjectName("installButton");
    installButton->setDefault(true);
    installButton->setToolTip("Click to download selected firmware image onto Quorvane");
    rowLayout->addWidget(installButton);
    column->addWidget(buttonRow);
    boxLayout->addWidget(install);
}

void QuorvaneUpdaterWidget::readInstalledFirmware()
{
    link = openLink_ ? openLink_(deviceInfo) : std::unique_ptr<HDataLink>(openDataLink(deviceInfo));
    // Set before the first exchange, so that the loader query below already runs under this limit.
    link->setTimeout(InstallationSequence::linkTimeoutMs);
    LoaderInfo info;
    loaderGetInfo(link.get(), info);

    QString text;
    // Both conditions must hold: a matching magic with a status of 0, for instance, still counts
    // as not installed. The result also sets firmwareMissing, which updateFirmware later passes to
    // connect.
    if (info.imageMagic == firmwareImageMagic && info.imageStatus == 1) {
        // The probe's own text goes into a rich-text label: shown as it is, never as markup.
        text = QString::fromLatin1(formatFirmwareVersion(info.firmwareMajor, info.firmwareMinor,
                                                         info.firmwareDescription.data(),
                                                         info.firmwareDescription.size()))
                   .toHtmlEscaped();
        firmwareMissing = false;
    } else {
        text = "<i>Not Installed</i>";
        firmwareMissing = true;
    }
    setInstalledVersion(text);
}

// The text joins a caption with markup, so the caller must escape whatever came from the probe;
// only fixed strings may bring their own tags.
void QuorvaneUpdaterWidget::setInstalledVersion(const QString& text)
{
    installedVersionLabel->setText(versionCaption + text);
}

void QuorvaneUpdaterWidget::updateImageInfo()
{
    const FirmwareImageEntry* row = row_;
    QString version = "<i>Invalid Firmware Image</i>";
    QString notes;
    // A missing row and a refused image end alike: the invalid text stays, the notes are empty and
    // the button is disabled.
    const bool valid = row && isAcceptedFirmwareImage(row->image, row->imageSize);
    if (valid) {
        if (auto header = decodeFirmwareImageHeader(row->image, row->imageSize))
            version = QString::fromLatin1(firmwareVersionDisplayText(*header));
        if (row->releaseNotes)
            notes = QString::fromLatin1(row->releaseNotes, static_cast<qsizetype>(row->releaseNotesLength));
    }
    installButton->setEnabled(valid);
    imageVersionLabel->setText(versionCaption + version);
    releaseNotesView->setText(notes);
}

// The callback captures this, so a sequence must not outlive the page. Callers here use each one
// as a temporary for a single step.
InstallationSequence QuorvaneUpdaterWidget::sequence()
{
    return InstallationSequence(
        [this](int step, int steps, const char* taskdesc, const char* units) {
            emit progress(step, steps, taskdesc, units);
        },
        openLink_);
}

void QuorvaneUpdaterWidget::updateFirmware()
{
    const FirmwareImageEntry* row = row_;
    if (!row)
        return;
    // Keeps a second click from starting another installation inside this one.
    installButton->setEnabled(false);
    // With the poll running, a tick that finds the probe off the bus would get tearDownPage from
    // decidePoll, and the page would go while its link is in use.
    if (theUpdater)
        theUpdater->pollEnabled = false;
    // However the sequence ends, the button and the poll come back before the slot
    // returns or the failure leaves it.
    struct Restore {
        QPushButton* button;
        bool succeeded = false;
        // Runs on normal return and during unwinding alike. Nothing called here may throw, since
        // an exception leaving a destructor ends the process. The poll is switched on before
        // installationEnded, as PageHost promises its implementer.
        ~Restore()
        {
            button->setEnabled(true);
            if (theUpdater) {
                theUpdater->pollEnabled = true;
                theUpdater->installationEnded(succeeded);
            }
        }
    } restore{installButton};

    // Takes the link itself, not a raw pointer, and may replace it when the probe is reopened. The
    // steps below therefore call link.get() afresh; a pointer saved before this line could dangle.
    sequence().connect(*row, deviceInfo, firmwareMissing, link);
    eraseRange(link.get(), row->loadAddress, row->imageSize);
    downloadImage(link.get(), row->loadAddress, row->imageSize, row->image);
    // Checks the same range and bytes that were just written, while the loader is still connected.
    // A throw here skips the disconnect and the page's invalidation.
    verifyImage(link.get(), row->loadAddress, row->imageSize, row->image);
    loaderDisconnect(link.get());
    if (theUpdater)
        theUpdater->invalidatePage();
    // Set last, so that an exception from any step above, invalidatePage included, is passed to
    // installationEnded as a failure.
    restore.succeeded = true;
}

// This and the two methods below only borrow target; ownership stays with the page's link.
void QuorvaneUpdaterWidget::eraseRange(HDataLink* target, std::uint32_t address, std::uint32_t length)
{
    sequence().eraseRange(target, address, length);
}

void QuorvaneUpdaterWidget::downloadImage(HDataLink* target, std::uint32_t address, std::uint32_t length,
                                          const void* bytes)
{
    sequence().downloadImage(target, address, length, bytes);
}

void QuorvaneUpdaterWidget::verifyImage(HDataLink* target, std::uint32_t address, std::uint32_t length,
                                        const void* bytes)
{
    sequence().verifyImage(target, address, length, bytes);
}
