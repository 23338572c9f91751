// The main window over a bench of simulated probes, driven tick by tick: the test calls
// poll() itself, clicks through the event loop, and reads what the window shows.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>

#include "app/Updater.h"
#include "app/UpdaterApplication.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "page/PageHost.h"
#include "page/UpdaterWidget.h"
#include "platform/emulated/Emulation.h"
#include "support/SimBench.h"

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '{' << texts.join("\", \"").toStdString() << '}';
}

namespace testsupport {

// A named child that must exist; a missing one fails the test instead of crashing it.
template <class T>
T& child(const QObject* parent, const char* name)
{
    T* found = parent ? parent->findChild<T*>(name) : nullptr;
    if (!found)
        throw std::runtime_error(std::string("no widget named ") + name);
    return *found;
}

class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        UpdaterApplication::setErrorSink([this](const QString& text) { boxes << text; });
    }

    void TearDown() override
    {
        updater.reset();
        UpdaterApplication::setErrorSink({});
    }

    // The window as the program creates it; its constructor already polls once.
    void start()
    {
        updater = std::make_unique<Updater>();
        theUpdater = updater.get();
        // Ticks come from the test; a tick on the host's clock would only get in the way.
        child<QTimer>(updater.get(), "pollTimer").stop();
    }

    void poll() { QMetaObject::invokeMethod(updater.get(), "poll"); }

    // A click as the user makes it: delivered by the event loop, so a failure goes the
    // program's way to the "Error" box. Returns once the installation has ended.
    void click()
    {
        QPushButton* button = installButton();
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QString label(const char* name) const { return child<QLabel>(updater.get(), name).text(); }
    QString status() const { return label("statusLabel"); }
    QString serialText() const { return label("serialLabel"); }
    QString variantText() const { return label("variantLabel"); }
    bool hardwareEnabled() const { return child<QGroupBox>(updater.get(), "hardwareBox").isEnabled(); }
    bool firmwareEnabled() const { return child<QGroupBox>(updater.get(), "firmwareBox").isEnabled(); }

    // The device page shown, or null while the blank page shows.
    UpdaterWidget* page() const
    {
        return qobject_cast<UpdaterWidget*>(child<QStackedWidget>(updater.get(), "pageStack").currentWidget());
    }
    QString pageLabel(const char* name) const
    {
        return page() ? child<QLabel>(page(), name).text() : QString("(no page)");
    }
    QString installedText() const { return pageLabel("installedVersionLabel"); }
    QString imageText() const { return pageLabel("imageVersionLabel"); }
    QString notesText() const { return child<QTextEdit>(page(), "releaseNotesView").toPlainText(); }
    QPushButton* installButton() const { return page() ? page()->findChild<QPushButton*>("installButton") : nullptr; }
    bool installEnabled() const
    {
        const QPushButton* button = installButton();
        return button && button->isEnabled();
    }

    static QString version(const FirmwareImageEntry& row)
    {
        const auto header = decodeFirmwareImageHeader(row.image, row.imageSize);
        return "<b>Version: </b>" + QString::fromStdString(firmwareVersionDisplayText(*header));
    }

    static int commandCount(const sim::Probe& probe, std::uint8_t code)
    {
        int n = 0;
        for (const auto& c : probe.commandLog())
            n += c.code == code ? 1 : 0;
        return n;
    }

    static const char* noDevices() { return "No devices connected, attach the Quorvane you wish to configure."; }

    SimBench bench;
    std::unique_ptr<Updater> updater;
    QStringList boxes;
};

} // namespace testsupport
