// Installing through the window against simulated probes: success for every variant,
// failures that reach one "Error" box, and a probe pulled out halfway.
#include "UpdaterFixture.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <tuple>
#include <vector>

#include "link/DataLinkFactory.h"
#include "link/HDataLink.h"
#include "link/HException.h"

using testsupport::SimBench;

namespace {

// Drives complete installations through the window's button and checks them from two sides: what
// the user sees (boxes, status line, button, page) and what the simulated probe logged and holds
// in flash. The tests share one rhythm: plug a probe, start the window, arm a fault or listen for
// progress, click, compare, then poll to see what the page becomes. Command codes in the counts
// are 1 connect, 2 disconnect, 3 write, 5 erase and 7 verify. The order matters, because the
// progress hooks need a page and armed faults must not disturb its building.
class Installation : public testsupport::UpdaterFixture {
protected:
    // Records what the page reports while the installation runs.
    void recordProgress()
    {
        reports.clear();
        // The page is both sender and context, so the connection ends with it. Call this again for
        // each new page, and only when page() is not null.
        QObject::connect(page(), &UpdaterWidget::progress, page(),
                         [this](int step, int steps, const char* taskdesc, const char*) {
                             // A null task text becomes an empty string, because building a
                             // std::string from a null pointer is undefined.
                             reports.emplace_back(step, steps, taskdesc ? std::string(taskdesc) : std::string());
                         });
    }

    bool holdsImage(const sim::Probe& probe, const FirmwareImageEntry& row) const
    {
        // Compares exactly imageSize bytes from the load address, so one wrong or unwritten byte
        // fails the check. Flash outside that range is not looked at.
        return probe.flash(row.loadAddress, row.imageSize) == std::vector<std::uint8_t>(row.image, row.image + row.imageSize);
    }

    // What a fresh attempt to open the probe fails with right now.
    static std::string openFailure(const UsbDeviceInfo& device)
    {
        try {
            // A link that does open is closed again at once, so that the attempt leaves no handle
            // to upset the handle counts.
            delete openDataLink(device);
        } catch (const HException& e) {
            return e.message();
        }
        // No real failure text looks like this, so comparing it with a box fails if the probe
        // could be opened after all.
        return "(opened)";
    }

    // One entry per report in the order step, steps, task text; the first two count bytes of the
    // image.
    std::vector<std::tuple<int, int, std::string>> reports;
};

} // namespace

TEST_F(Installation, EveryVariantTakesItsImageAndThePageComesBackWithTheNewVersion)
{
    struct Case {
        std::uint16_t productId;
        sim::Firmware firmware;
    };
    // Every variant, running older firmware (which restarts) or none in turn, and a
    // probe whose firmware fails its CRC.
    std::vector<Case> cases;
    // The size before the push decides, so the first variant gets older firmware, the second none,
    // and so on through the catalogue.
    for (const CatalogueVariant& variant : catalogueVariants())
        cases.push_back({variant.productId, cases.size() % 2 == 0 ? sim::Firmware::older : sim::Firmware::none});
    cases.push_back({16, sim::Firmware::corrupt});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        sim::Probe& probe = bench.plug({.productId = c.productId, .serial = "04120001", .firmware = c.firmware});
        const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
        start();
        ASSERT_NE(page(), nullptr);
        recordProgress();
        const unsigned generation = probe.generation();

        click();
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
        EXPECT_TRUE(holdsImage(probe, row));
        // Only the low byte of the field counts. A restart also needs valid firmware to leave, so
        // empty and corrupt probes are expected to keep their generation.
        const bool reopens = (row.reopenAfterConnect & 0xFF) && c.firmware == sim::Firmware::older;
        EXPECT_EQ(probe.generation() != generation, reopens) << "the link was reopened after a restart";
        if (c.firmware != sim::Firmware::older) {
            EXPECT_EQ(commandCount(probe, 1), 1) << "no valid firmware: one connect";
        }

        // Each task: a start report and one per chunk, the last with the image size.
        const int chunks = static_cast<int>((row.imageSize + 8191) / 8192);
        // With 112408 bytes, (112408 + 8191) / 8192 gives 14 chunks, the last one partly filled.
        // Three tasks of one start report and 14 chunk reports make 45 entries; the tasks begin at
        // indexes 0, 15 and 30 and end at 14, 29 and 44.
        ASSERT_EQ(reports.size(), static_cast<std::size_t>(3 * (chunks + 1)));
        for (int task = 0; task < 3; ++task) {
            EXPECT_EQ(std::get<1>(reports[static_cast<std::size_t>(task * (chunks + 1))]), static_cast<int>(row.imageSize));
            EXPECT_EQ(std::get<0>(reports[static_cast<std::size_t>(task * (chunks + 1) + chunks)]), static_cast<int>(row.imageSize));
        }
        if (row.imageSize == 112408) {
            EXPECT_EQ(chunks, 14);
        }

        EXPECT_TRUE(installEnabled());
        EXPECT_EQ(status(), "") << "the last task's end clears the status line";
        poll();
        EXPECT_EQ(page(), nullptr) << "torn down one tick ...";
        poll();
        ASSERT_NE(page(), nullptr) << "... and rebuilt the next";
        EXPECT_EQ(installedText(), version(row));
        EXPECT_EQ(status(), "Device ready.");

        // The window goes before its probe is removed, and the probe must go too: a leftover one
        // would give the next case two probes on the bus.
        updater.reset();
        bench.bus().remove(probe);
    }
}

TEST_F(Installation, AFailedStepShowsOneBoxAndASecondClickStartsOverFromConnect)
{
    // The counts show how far a run got, since each task covers the whole image before the next
    // begins. A write that fails at once follows 14 finished erases, while a verify failure on
    // product id 16 follows 43 erases and 43 writes.
    const struct {
        const char* name;
        std::uint16_t productId;
        void (*fault)(sim::Faults&);
        const char* box;
        int erases;  // erase commands of the failed run
        int writes;
    } cases[] = {
        {"erase", 16, [](sim::Faults& f) { f.statusZeroCommand = 5; }, "Erase failed : memory erase failed", 1, 0},
        {"write", 3, [](sim::Faults& f) { f.shortReplyCommand = 3; f.shortReplyBytes = 0; },
         "Download failed : hardware error: target JTAG adapter data link read timed out", 14, 1},
        {"verify", 16, [](sim::Faults& f) { f.crcMismatchOnVerify = 3; }, "Verify failed : crc check mismatch", 43, 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        sim::Probe& probe = bench.plug({.productId = c.productId, .serial = "0412FA11"});
        const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
        start();
        c.fault(probe.faults());

        click();
        EXPECT_EQ(boxes, QStringList{c.box});
        EXPECT_EQ(commandCount(probe, 5), c.erases) << "no task is repeated";
        EXPECT_EQ(commandCount(probe, 3), c.writes);
        // The fault's function pointer identifies the verify row, so this index must follow if the
        // rows are reordered.
        if (c.fault == cases[2].fault) {
            EXPECT_EQ(commandCount(probe, 7), 3) << "the third verify chunk failed";
        }
        EXPECT_EQ(commandCount(probe, 2), 0) << "no disconnect after a failed task";
        EXPECT_TRUE(installEnabled());
        EXPECT_TRUE(theUpdater->pollEnabled);
        UpdaterWidget* shown = page();
        poll();
        EXPECT_EQ(page(), shown) << "the page stays after a failure";

        probe.faults() = sim::Faults{};
        // The log keeps growing across runs, so its present length is the index of the second
        // run's first command. The size check below guards that access.
        const std::size_t before = probe.commandLog().size();
        click();
        // The boxes were not cleared, so a count of one means that the second run added none.
        EXPECT_EQ(boxes.size(), 1);
        ASSERT_GT(probe.commandLog().size(), before);
        EXPECT_EQ(probe.commandLog()[before].code, 1) << "the second run starts with connect";
        EXPECT_TRUE(holdsImage(probe, row));

        updater.reset();
        bench.bus().remove(probe);
    }
}

TEST_F(Installation, WhenEveryReopenFailsTheLastReasonIsShownAndTheNextClickOpensALink)
{
    // Valid firmware on a variant that restarts into its loader: connect, then reopen.
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412C0DE", .firmware = sim::Firmware::older});
    // Taken while the probe is still on the bus, because openFailure needs it after the probe has
    // gone.
    const UsbDeviceInfo device = SimBench::deviceInfo(probe);
    const FirmwareImageEntry& row = *findFirmwareImage(device);
    start();
    ASSERT_NE(page(), nullptr);
    // The probe drops off the bus at the connect and does not come back.
    probe.faults().unplugAtCommand = static_cast<int>(probe.commandLog().size()) + 1;
    const auto begin = SimBench::nowMs();

    click();
    ASSERT_EQ(boxes.size(), 1);
    // The expected text comes from a real attempt made now, with the probe still absent, so the
    // box must carry the link's own reason for failing to open.
    EXPECT_EQ(boxes.front().toStdString(), openFailure(device));
    EXPECT_GE(SimBench::nowMs() - begin, 11 * 1000) << "eleven attempts, a pause before each";
    EXPECT_TRUE(installEnabled());
    EXPECT_EQ(emu::openHandleCount(), 0u) << "the page holds no link now";

    // Back on the bus (running its firmware again); one click is all it takes.
    probe.faults() = sim::Faults{};
    bench.replug(probe);
    // No poll comes between the replug and this click, so the old page, which holds no link, has
    // to open one itself.
    click();
    EXPECT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    EXPECT_TRUE(holdsImage(probe, row));
}

TEST_F(Installation, ConnectAndDisconnectFailuresShowTheLoadersOwnTextAndKeepPageAndLink)
{
    const struct {
        const char* name;
        void (*fault)(sim::Faults&);
        const char* box;
        bool written;
    } cases[] = {
        {"connect refused", [](sim::Faults& f) { f.statusZeroCommand = 1; }, "connect failed", false},
        {"connect answered with another tag", [](sim::Faults& f) { f.wrongTagCommand = 1; },
         "connect failed, unexpected tag returned", false},
        {"disconnect refused", [](sim::Faults& f) { f.statusZeroCommand = 2; }, "disconnect failed", true},
        {"disconnect answered with another tag", [](sim::Faults& f) { f.wrongTagCommand = 2; },
         "disconnect failed, unexpected tag returned", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        // No valid firmware: one connect on the page's own link, no reopening.
        sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412C0FF", .firmware = sim::Firmware::none});
        const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
        start();
        UpdaterWidget* shown = page();
        ASSERT_NE(shown, nullptr);
        const QString installed = installedText();
        const unsigned generation = probe.generation();
        // The baseline includes the link the page already holds. The same number after the failure
        // means that it was neither closed nor joined by a second one.
        const std::size_t handles = emu::openHandleCount();
        const int connects = commandCount(probe, 1);
        c.fault(probe.faults());

        click();
        EXPECT_EQ(boxes, QStringList{c.box}) << "no prefix";
        EXPECT_EQ(commandCount(probe, 1), connects + 1) << "one connect, not retried on another link";
        // Disconnect comes last, after erase, write and verify, so a refused disconnect still
        // leaves the full image in flash. A refused connect leaves the flash without it.
        EXPECT_EQ(holdsImage(probe, row), c.written);
        EXPECT_EQ(commandCount(probe, 5) > 0, c.written) << "nothing is erased after a failed connect";
        EXPECT_EQ(emu::openHandleCount(), handles) << "the page's link stays open";
        EXPECT_EQ(probe.generation(), generation);
        EXPECT_TRUE(installEnabled());
        EXPECT_TRUE(theUpdater->pollEnabled);
        poll();
        // Two ticks, because a page marked out of date is torn down on one and rebuilt on the
        // next.
        poll();
        EXPECT_EQ(page(), shown) << "the page stays, not marked out of date";
        // The text stays as read when the page was built, even in the disconnect cases, where the
        // new image is already in flash.
        EXPECT_EQ(installedText(), installed);

        // The same link serves the next click.
        probe.faults() = sim::Faults{};
        click();
        EXPECT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
        EXPECT_TRUE(holdsImage(probe, row));
        EXPECT_EQ(probe.generation(), generation);

        updater.reset();
        bench.bus().remove(probe);
    }
}

TEST_F(Installation, WhileInstallingTheButtonIsDisabledTicksDoNothingAndACloseWaitsForTheEnd)
{
    // An empty value leaves the fault unset. Product id 3 takes 14 chunks, so a mismatch at verify
    // 14 strikes at the very end, when nearly all the reports have been made.
    const struct {
        const char* name;
        sim::FaultValue crcMismatchOnVerify;
        const char* box;
    } cases[] = {
        {"the installation succeeds: the window closes", {}, nullptr},
        {"it fails at the last chunk: the window stays and shows why", 14, "Verify failed : crc check mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        sim::Probe& probe = bench.plug({.productId = 3, .serial = "FT3B0002", .firmware = sim::Firmware::older});
        const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
        start();
        updater->show();
        UpdaterWidget* shown = page();
        ASSERT_NE(shown, nullptr);
        sim::Probe* second = nullptr;
        int calls = 0;
        bool buttonEverEnabled = false;
        bool pageEverLost = false;
        bool closed = false;
        bool noticeShown = true;
        // The handler runs inside the click below and captures locals of this iteration by
        // reference. Resetting the updater at the end of the iteration destroys the page, and with
        // it the connection, before they go out of scope.
        QObject::connect(shown, &UpdaterWidget::progress, shown, [&](int, int, const char*, const char*) {
            // The increment happens here, so the first report sees calls equal to 1 in the close
            // check further down. Plugging and closing thus both happen in that first report.
            if (calls++ == 0)
                second = &bench.plug({.productId = 16, .serial = "0412SECO"});
            buttonEverEnabled |= installEnabled();
            // A tick now would find two probes and tear the page down under the installation.
            poll();
            pageEverLost |= page() != shown;
            if (QPushButton* button = installButton())
                button->click();
            // Closing the window now would leave the probe half written: the user is told
            // why it stays, and the installation goes on.
            if (calls == 1)
                closed |= updater->close();
            // The flag can only fall, so the notice must be visible and not modal at each report,
            // from the close request to the last chunk.
            const auto* notice = updater->findChild<QWidget*>("closeNotice");
            noticeShown &= notice && notice->isVisible() && !notice->isModal();
        });
        probe.faults().crcMismatchOnVerify = c.crcMismatchOnVerify;
        const int connectsBefore = commandCount(probe, 1);

        click();
        EXPECT_EQ(boxes, c.box ? QStringList{c.box} : QStringList{});
        EXPECT_GT(calls, 40);
        EXPECT_FALSE(buttonEverEnabled);
        EXPECT_FALSE(pageEverLost);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(noticeShown);
        const auto* notice = updater->findChild<QWidget*>("closeNotice");
        EXPECT_TRUE(!notice || !notice->isVisible()) << "the notice goes with the installation";
        // The close request made during the run is carried out after a success but dropped after a
        // failure, so that the user can read the box and try again.
        EXPECT_EQ(updater->isVisible(), c.box != nullptr);
        // The button was clicked on each report; a second run would have doubled the 14 erases.
        EXPECT_EQ(commandCount(probe, 5), static_cast<int>((row.imageSize + 8191) / 8192))
            << "exactly one installation ran";
        EXPECT_GE(commandCount(probe, 1), connectsBefore + 1);
        poll();
        // After a failure the page would normally stay. Here it goes in both cases, because the
        // tick now sees the second probe.
        EXPECT_EQ(page(), nullptr) << "polling resumes once it is over";

        updater.reset();
        bench.bus().remove(probe);
        if (second)
            bench.bus().remove(*second);
    }
}

namespace {

// Counts the keyboard and mouse events that reach an object past the application's filters.
class InputCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->isInputEvent() ? 1 : 0;
        // Returning false passes the event on, so counting does not change what the window
        // receives.
        return false;
    }
};

// A key press and release delivered to a window as the window system hands them over.
void typeInto(QWindow* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    // sendEvent delivers before it returns and does not take ownership, so events on the stack are
    // fine here; postEvent would need them on the heap.
    QCoreApplication::sendEvent(window, &press);
    QCoreApplication::sendEvent(window, &release);
}

} // namespace

TEST_F(Installation, WhileInstallingKeyboardAndMouseReachOnlyTheCloseNotice)
{
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412C0DE", .firmware = sim::Firmware::older});
    const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
    start();
    updater->show();
    // The native window exists only once the widget has been shown, so show() must come first.
    QWindow* window = updater->windowHandle();
    ASSERT_NE(window, nullptr);
    InputCounter reached;
    window->installEventFilter(&reached);
    // The events go to the top-level window, so a point inside the notes view has to be translated
    // into the window's coordinates.
    const QPoint notes = testsupport::child<QWidget>(page(), "releaseNotesView").mapTo(updater.get(), QPoint(20, 20));

    int calls = 0;
    bool noticeShown = false;
    bool noticePutAway = false;
    QObject::connect(page(), &UpdaterWidget::progress, page(), [&](int, int, const char*, const char*) {
        if (calls++ != 0)
            return;
        // A click into the release notes, Alt+I and Tab: none of them arrives.
        QMouseEvent press(QEvent::MouseButtonPress, notes, updater->mapToGlobal(notes), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        // The buttons argument is the state after the event: still held for the press, none for
        // the release.
        QMouseEvent release(QEvent::MouseButtonRelease, notes, updater->mapToGlobal(notes), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
        typeInto(window, Qt::Key_I, Qt::AltModifier);
        typeInto(window, Qt::Key_Tab);
        // The notice that a close request brings takes its Escape key and goes.
        updater->close();
        auto* notice = updater->findChild<QWidget*>("closeNotice");
        // The native handle is checked as well, because the Escape key is sent to it next.
        noticeShown = notice && notice->isVisible() && notice->windowHandle();
        if (noticeShown) {
            typeInto(notice->windowHandle(), Qt::Key_Escape);
            noticePutAway = !notice->isVisible();
        }
    });

    click();
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
    EXPECT_TRUE(holdsImage(probe, row));
    EXPECT_EQ(reached.count, 0) << "input reached the window while installing";
    EXPECT_TRUE(noticeShown);
    EXPECT_TRUE(noticePutAway);
    EXPECT_FALSE(updater->isVisible()) << "the close request stands once the notice is put away";

    // Once it is over, input reaches the window again.
    typeInto(window, Qt::Key_Tab);
    // One press and one release. This also proves that the counter works, so the zero above means
    // blocked input and not a filter that never ran.
    EXPECT_EQ(reached.count, 2);
}

TEST_F(Installation, AProbePulledOutWhileWritingIsRestoredWithOneClick)
{
    sim::Probe& probe = bench.plug({.productId = 16, .serial = "0412ABCD", .firmware = sim::Firmware::older});
    const FirmwareImageEntry& row = *findFirmwareImage(SimBench::deviceInfo(probe));
    start();
    // Partway through the image, after the erase.
    probe.faults().unplugAtByte = 150000;

    // The image for product id 16 takes 43 chunks, more than 344064 bytes, so the limit of 150000
    // is reached well before the writing ends.
    click();
    ASSERT_EQ(boxes.size(), 1);
    // Only the prefix is compared, because the rest is the link's own wording.
    EXPECT_TRUE(boxes.front().startsWith("Download failed : ")) << boxes.front().toStdString();
    EXPECT_TRUE(installEnabled());

    poll();
    EXPECT_EQ(page(), nullptr);
    poll();
    EXPECT_EQ(status(), noDevices());
    EXPECT_EQ(emu::openHandleCount(), 0u);

    probe.faults() = sim::Faults{};
    bench.replug(probe);
    poll();
    ASSERT_NE(page(), nullptr);
    // The erase had already removed the old firmware and the write never finished, so the probe
    // comes back with no valid image.
    EXPECT_EQ(installedText(), "<b>Version: </b><i>Not Installed</i>");
    click();
    // Still the one box from the interrupted run; the repair added none.
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(holdsImage(probe, row));
    poll();
    poll();
    EXPECT_EQ(installedText(), version(row));
}
