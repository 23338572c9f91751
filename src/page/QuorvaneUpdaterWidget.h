// The device page: installed and available firmware of the one attached probe, and
// the button that installs the built-in image.
#pragma once

#include <cstdint>
#include <memory>

#include "discovery/UsbDeviceInfo.h"
#include "page/InstallationSequence.h"
#include "page/UpdaterWidget.h"

class HDataLink;
struct FirmwareImageEntry;
class QLabel;
class QPushButton;
class QTextEdit;

class QuorvaneUpdaterWidget : public UpdaterWidget {
    Q_OBJECT

public:
    // Opens a link to the probe and asks its loader what is installed. Throws HException
    // when either fails; nothing stays open then.
    QuorvaneUpdaterWidget(const UsbDeviceInfo& device, QWidget* parent);
    // The same page for a given catalogue row (null: none), opening its links with
    // openLink (empty: openDataLink). Shows rows and loader answers that the built-in
    // catalogue and a healthy probe never give.
    QuorvaneUpdaterWidget(const UsbDeviceInfo& device, const FirmwareImageEntry* row,
                          InstallationSequence::LinkOpener openLink, QWidget* parent);
    ~QuorvaneUpdaterWidget() override;

protected slots:
    void updateImageInfo();
    void updateFirmware();

protected:
    void eraseRange(HDataLink* link, std::uint32_t address, std::uint32_t length);
    void downloadImage(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* bytes);
    void verifyImage(HDataLink* link, std::uint32_t address, std::uint32_t length, const void* bytes);

    // True when the loader reported no valid installed firmware at construction.
    bool firmwareMissing = true;
    QLabel* installedVersionLabel = nullptr;
    QLabel* imageVersionLabel = nullptr;
    QTextEdit* releaseNotesView = nullptr;
    QPushButton* installButton = nullptr;
    UsbDeviceInfo deviceInfo;
    // Null only after every reopen attempt of an installation failed.
    std::unique_ptr<HDataLink> link;

private:
    void buildWidgets();
    void readInstalledFirmware();
    void setInstalledVersion(const QString& text);
    InstallationSequence sequence();

    // The catalogue row of the probe's variant (constant data), or null.
    const FirmwareImageEntry* row_ = nullptr;
    InstallationSequence::LinkOpener openLink_;
};
