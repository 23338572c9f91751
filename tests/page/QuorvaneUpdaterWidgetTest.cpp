// The device page over a catalogue row and a loader answer of the test's making: the
// branches that the built-in catalogue and a healthy probe never reach.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageHeader.h"
#include "loader/LittleEndian.h"
#include "loader/LoaderProtocol.h"
#include "page/QuorvaneUpdaterWidget.h"
#include "support/ScriptedLink.h"

using testsupport::Bytes;

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The page with what it shows in reach.
class Page : public QuorvaneUpdaterWidget {
public:
    using QuorvaneUpdaterWidget::firmwareMissing;
    using QuorvaneUpdaterWidget::QuorvaneUpdaterWidget;

    QString installed() const { return installedVersionLabel->text(); }
    QString image() const { return imageVersionLabel->text(); }
    // Gives the text without markup, whereas the two labels above return their raw rich text; that
    // is why the expected versions carry bold and italic markup and the expected notes do not.
    QString notes() const { return releaseNotesView->toPlainText(); }
    bool installable() const { return installButton->isEnabled(); }
};

// What the probe's loader reports about the installed firmware.
struct Installed {
    std::uint32_t status;
    std::uint32_t magic;
    std::uint16_t major;
    std::uint16_t minor;
    // A view, not a copy. The link factory in build() copies this struct by value and may run
    // later, so the text must outlive the page; string literals do.
    std::string_view text;
};

const Installed validFirmware{1, firmwareImageMagic, 2, 10, "Build: 20100101-0001"};

// Builds a whole get-info reply as the loader would send it: the command's reply tag first, then
// the fields at fixed offsets. The buffer starts zeroed, so the bytes not written here read as 0
// and a short text is followed by zeros.
Bytes infoReply(const Installed& installed)
{
    Bytes reply(loaderInfoReplySize, 0);
    reply[0] = loaderReplyTag(LoaderCommand::getInfo);
    le::put32(&reply[9], installed.status);
    le::put32(&reply[13], installed.magic);
    le::put16(&reply[33], installed.major);
    le::put16(&reply[37], installed.minor);
    // Text is cut to the room left after offset 41. A text that fills that room runs to the last
    // byte of the reply, with no terminator behind it.
    std::copy_n(installed.text.begin(), std::min<std::size_t>(installed.text.size(), loaderInfoReplySize - 41),
                reply.begin() + 41);
    return reply;
}

// Version 2.16 with the given build text, over `payloadSize` bytes.
Bytes wellFormedImage(std::size_t payloadSize = 100)
{
    // A size of 0 is allowed and gives an image that is the header alone, 64 bytes, which the
    // first test uses to probe the lower size limit.
    const Bytes payload(payloadSize, 0x5A);
    return buildFirmwareImage({.versionMajor = 2, .versionMinor = 16, .versionText = "Build: 20110322-1178"},
                              payload.data(), payload.size());
}

// Owns the image and the catalogue row that the page is given by pointer. The tests hold the page
// in a local, so it is destroyed before these members are.
struct PageTest : ::testing::Test {
    // The page for a row holding image and notes (null: none), its link answering
    // get-info with `installed`.
    std::unique_ptr<Page> build(const Bytes& image, const char* notes, const Installed& installed)
    {
        // The row below keeps a raw pointer into imageBytes, so the copy comes first. A further
        // build() overwrites both, so a page from an earlier call must be gone by then; the loops
        // drop theirs at the end of each pass.
        imageBytes = image;
        row = FirmwareImageEntry{"Quorvane Test",
                                 0x6000,
                                 imageBytes.data(),
                                 static_cast<std::uint32_t>(imageBytes.size()),
                                 notes,
                                 notes ? static_cast<std::uint32_t>(std::strlen(notes)) : 0u,
                                 0};
        // The factory captures the loader's answer by value, because the reference passed to
        // build() need not live as long as the page. Each link it makes has one get-info reply
        // queued before it is handed over. The tests read the page straight after construction,
        // with no event loop run in between.
        return std::make_unique<Page>(UsbDeviceInfo{}, &row,
                                      [installed](const UsbDeviceInfo&) -> std::unique_ptr<HDataLink> {
                                          auto link = std::make_unique<testsupport::ScriptedLink>();
                                          link->queue(infoReply(installed));
                                          return link;
                                      },
                                      nullptr);
    }

    Bytes imageBytes;
    FirmwareImageEntry row{};
};

} // namespace

TEST_F(PageTest, TheRowsImageDecidesVersionNotesAndButton)
{
    const char* const notes = "Quorvane Test 2.16\nFaster downloads.\n";
    const QString valid = "<b>Version: </b>2.16 - Build: 20110322-1178";
    const QString invalid = "<b>Version: </b><i>Invalid Firmware Image</i>";

    Bytes headerOnly = wellFormedImage(0);
    Bytes cutShort = headerOnly;
    // Takes the header-only image to 63 bytes, one below the smallest accepted size, with its
    // magic still intact.
    cutShort.pop_back();
    Bytes otherMagic = wellFormedImage();
    // Flipping one bit makes the first byte differ from the right one whatever its value is, and
    // leaves the size valid.
    otherMagic[0] ^= 0x01;
    Bytes fullText = wellFormedImage();
    // Leaves no terminator in the text field. Exactly 40 letters must be shown, so the reader has
    // to stop at the end of the field and not at a zero byte.
    std::fill_n(fullText.begin() + firmwareHeaderOffset::versionText, firmwareVersionTextSize, 'T');

    // The rejected images are paired with a row that does have notes: the empty expectation shows
    // that an invalid image hides them too, along with disabling the button.
    const struct {
        const char* name;
        Bytes image;
        const char* notes;
        QString version;
        QString shownNotes;
        bool installable;
    } cases[] = {
        {"a well-formed image with notes", wellFormedImage(), notes, valid, notes, true},
        {"a row without release notes", wellFormedImage(), nullptr, valid, "", true},
        {"exactly 64 bytes opening with the magic", headerOnly, notes, valid, notes, true},
        {"63 bytes", cutShort, notes, invalid, "", false},
        {"another magic", otherMagic, notes, invalid, "", false},
        {"a build text filling all 40 bytes", fullText, notes, "<b>Version: </b>2.16 - " + QString(40, 'T'), notes, true},
    };
    ASSERT_EQ(headerOnly.size(), 64u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = build(c.image, c.notes, validFirmware);
        EXPECT_EQ(page->image(), c.version);
        EXPECT_EQ(page->notes(), c.shownNotes);
        EXPECT_EQ(page->installable(), c.installable);
        EXPECT_EQ(page->installed(), "<b>Version: </b>2.10 - Build: 20100101-0001") << "the probe's side is apart";
    }
}

TEST_F(PageTest, OnlyStatusOneWithTheMagicCountsAsInstalledFirmware)
{
    const QString notInstalled = "<b>Version: </b><i>Not Installed</i>";
    // Each of the last three rows breaks one condition and keeps the other. Status 2 shows that
    // the status must equal 1, not merely be nonzero. Version 3.0 must then not appear at all.
    const struct {
        const char* name;
        Installed installed;
        QString shown;
        bool missing;
    } cases[] = {
        {"valid firmware", {1, firmwareImageMagic, 3, 0, "abc"}, "<b>Version: </b>3.0 - abc", false},
        {"status 1 with another magic", {1, 0xCAFEF00Eu, 3, 0, "abc"}, notInstalled, true},
        {"the magic with status 0", {0, firmwareImageMagic, 3, 0, "abc"}, notInstalled, true},
        {"the magic with status 2", {2, firmwareImageMagic, 3, 0, "abc"}, notInstalled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = build(wellFormedImage(), nullptr, c.installed);
        EXPECT_EQ(page->installed(), c.shown);
        EXPECT_EQ(page->firmwareMissing, c.missing);
        EXPECT_TRUE(page->installable()) << "what is installed does not decide the button";
    }
}
