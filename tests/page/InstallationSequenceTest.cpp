// The installation steps against a scripted loader: chunking, progress reports,
// failure texts, and the connect/reopen paths.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "link/HException.h"
#include "loader/Crc32.h"
#include "loader/LittleEndian.h"
#include "page/InstallationSequence.h"
#include "platform/emulated/Clock.h"
#include "support/ScriptedLink.h"
#include "support/ThrownText.h"

using emu::Clock;
using testsupport::Bytes;
using testsupport::ScriptedLink;

namespace {

const char* const readTimeout = "hardware error: target JTAG adapter data link read timed out";

// One decoded frame. Address and length stay 0 for the five-byte commands, which carry no range.
struct Command {
    std::uint8_t code;
    std::uint32_t address;
    std::uint32_t length;
};

// Answers loader frames the way a healthy loader does, keeping a flash image so that
// verify replies carry the real CRC; `fault` may replace any reply (empty: silence).
class LoaderLink : public ScriptedLink {
public:
    // Frames in order of arrival; the data blocks that follow write headers are not listed here.
    std::vector<Command> commands;
    // Called with the command and its position in commands. No value means the normal reply,
    // whereas an empty Bytes is a value and queues nothing, so the reader times out.
    std::function<std::optional<Bytes>(const Command&, std::size_t index)> fault;

    // Each write is either a command frame or the data announced by the frame before it, and
    // dataDue_ tells which. Recording in the base class comes first, so writes holds both kinds.
    int write(const void* buffer, int length) override
    {
        const int sent = ScriptedLink::write(buffer, length);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        // The whole block is stored at the announced address and only then answered, because a
        // write command gets one reply, after its data. Clearing dataDue_ makes the next write a
        // frame again.
        if (dataDue_ > 0) {
            for (int i = 0; i < length; ++i)
                flash_[dataAddress_ + static_cast<std::uint32_t>(i)] = bytes[i];
            dataDue_ = 0;
            answer(commands.back());
            return sent;
        }
        Command c{bytes[0], 0, 0};
        if (length == 13) {
            c.address = le::get32(bytes + 5);
            c.length = le::get32(bytes + 9);
        }
        // Recorded before answering, since answer takes the index for fault from the size of this
        // list.
        commands.push_back(c);
        if (c.code == 3) {
            dataDue_ = c.length;
            dataAddress_ = c.address;
        } else {
            answer(c);
        }
        return sent;
    }

    std::vector<Command> commandsWithCode(std::uint8_t code) const
    {
        std::vector<Command> out;
        for (const auto& c : commands)
            if (c.code == code)
                out.push_back(c);
        return out;
    }

private:
    // Queues the reply to a command at once, so that it is waiting when the caller reads. A
    // faulted erase returns before the flash is touched, whereas a faulted write has already
    // stored its data.
    void answer(const Command& c)
    {
        if (fault)
            if (auto reply = fault(c, commands.size() - 1)) {
                queue(*reply);
                return;
            }
        // Erase, code 5, is answered with 0xFA, and verify, code 7, with 0xF8.
        const auto tag = static_cast<std::uint8_t>(0xFF - c.code);
        if (c.code == 5)
            for (std::uint32_t i = 0; i < c.length; ++i)
                flash_[c.address + i] = 0xFF;
        if (c.code != 7) {
            queue({tag, 0x01});
            return;
        }
        // Addresses without an entry read as 0xFF, the same as erased ones.
        Bytes region(c.length, 0xFF);
        for (std::uint32_t i = 0; i < c.length; ++i)
            if (auto it = flash_.find(c.address + i); it != flash_.end())
                region[i] = it->second;
        Bytes reply{tag, 0x01, 0, 0, 0, 0};
        le::put32(reply.data() + 2, loaderCrc32(region.data(), c.length));
        queue(reply);
    }

    // Nonzero only between a write header and its data.
    std::uint32_t dataDue_ = 0;
    std::uint32_t dataAddress_ = 0;
    std::map<std::uint32_t, std::uint8_t> flash_;
};

using Report = std::tuple<int, int, std::string, std::string>;

// Shared state for the callbacks handed to InstallationSequence: they count opens, collect reports
// and can refuse to open a link. Tests that loop over cases reset the counters they check.
struct Fixture : ::testing::Test {
    void SetUp() override { Clock::instance().useVirtualTime(); }

    // Builds a new sequence on each call. Its callbacks hold this, so counts and reports carry on
    // across calls within a test.
    InstallationSequence sequence()
    {
        return InstallationSequence(
            [this](int step, int steps, const char* taskdesc, const char* units) {
                // A std::string can't be built from a null pointer, so null texts are recorded
                // under a visible marker.
                reports.emplace_back(step, steps, taskdesc ? taskdesc : "<null>", units ? units : "<null>");
            },
            [this](const UsbDeviceInfo&) -> std::unique_ptr<HDataLink> {
                // Counted before the possible throw, so opens includes refused attempts and the
                // failure text carries the attempt number.
                ++opens;
                if (openFailures > 0) {
                    --openFailures;
                    throw HException("cannot open device driver " + std::to_string(opens));
                }
                auto fresh = std::make_unique<LoaderLink>();
                fresh->destroyed = &destroyedLinks;
                // Not an owner: the pointer is good only while the caller keeps the returned link
                // alive.
                reopened = fresh.get();
                return fresh;
            });
    }

    // The entry points into the image member, so the next call to row overwrites or reallocates
    // the bytes behind an earlier entry. Use one entry at a time.
    FirmwareImageEntry row(std::uint32_t size, std::uint32_t reopen)
    {
        image.resize(size);
        for (std::uint32_t i = 0; i < size; ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return FirmwareImageEntry{"Test", 0x6000, image.data(), size, nullptr, 0, reopen};
    }


    std::vector<Report> reports;
    Bytes image;
    UsbDeviceInfo device{};
    int opens = 0;
    int openFailures = 0;
    int destroyedLinks = 0;
    LoaderLink* reopened = nullptr;
};

using InstallationSequenceTest = Fixture;

// Expected reports of one task: an opening one with the total and the texts, then one per chunk
// with the bytes done, -1 and null texts. Size 8193 gives 0, 8192 and 8193 as steps; size 0 gives
// the opening report alone.
std::vector<Report> taskReports(const char* text, std::uint32_t size)
{
    std::vector<Report> out{{0, static_cast<int>(size), text, "bytes"}};
    for (std::uint32_t done = 0; done < size;) {
        done += std::min<std::uint32_t>(8192, size - done);
        out.emplace_back(static_cast<int>(done), -1, "<null>", "<null>");
    }
    return out;
}

} // namespace

TEST_F(InstallationSequenceTest, WholeImageGoesOutInChunksWithOneReportPerChunk)
{
    // The sizes cover no chunk, one short chunk, one exactly full and one byte over. The largest
    // is 13 * 8192 + 5912 = 112408.
    const struct {
        std::uint32_t size;
        std::vector<std::uint32_t> chunks;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {112408, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 5912}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        reports.clear();
        const FirmwareImageEntry entry = row(c.size, 0);
        std::unique_ptr<HDataLink> link = std::make_unique<LoaderLink>();
        // Stays valid after run because a reopen value of 0 keeps the sequence on this link.
        auto* loader = static_cast<LoaderLink*>(link.get());
        sequence().run(entry, device, false, link);

        // Erase, write and verify must all cut the image at the same places, starting at the load
        // address without gaps.
        for (const std::uint8_t code : {std::uint8_t{5}, std::uint8_t{3}, std::uint8_t{7}}) {
            const auto sent = loader->commandsWithCode(code);
            ASSERT_EQ(sent.size(), c.chunks.size()) << int(code);
            std::uint32_t address = entry.loadAddress;
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i].address, address);
                EXPECT_EQ(sent[i].length, c.chunks[i]);
                address += c.chunks[i];
            }
        }
        // The data written is the image, header included, and nothing else.
        Bytes written;
        // Data is told from frames by length alone, which works because no chunk in the table is 5
        // or 13 bytes long. A new size must keep to that.
        for (std::size_t i = 0; i < loader->writes.size(); ++i)
            if (loader->writes[i].size() != 5 && loader->writes[i].size() != 13)
                written.insert(written.end(), loader->writes[i].begin(), loader->writes[i].end());
        EXPECT_EQ(written, image);
        EXPECT_EQ(loader->commands.front().code, 1);
        EXPECT_EQ(loader->commands.back().code, 2);

        // Each task runs over the whole image before the next starts, so the three report series
        // follow one another.
        std::vector<Report> expected = taskReports(InstallationSequence::eraseText, c.size);
        for (const char* text : {InstallationSequence::downloadText, InstallationSequence::verifyText}) {
            const auto more = taskReports(text, c.size);
            expected.insert(expected.end(), more.begin(), more.end());
        }
        EXPECT_EQ(reports, expected);
    }
}

TEST_F(InstallationSequenceTest, AChunkFailureDrivesTheBarToTheTotalAndCarriesTheTaskPrefix)
{
    const struct {
        const char* name;
        std::uint8_t code;     // command whose chunk fails
        std::size_t chunk;     // which of its chunks
        Bytes reply;
        const char* failure;
    } cases[] = {
        {"erase refused", 5, 0, {0xFA, 0x00}, "Erase failed : memory erase failed"},
        {"erase odd tag", 5, 4, {0x00, 0x01}, "Erase failed : memory erase failed, unexpected tag returned"},
        {"write silent", 3, 6, {}, "Download failed : hardware error: target JTAG adapter data link read timed out"},
        {"verify mismatch", 7, 2, {0xF8, 0x01, 1, 2, 3, 4}, "Verify failed : crc check mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        const FirmwareImageEntry entry = row(112408, 0);
        std::unique_ptr<HDataLink> link = std::make_unique<LoaderLink>();
        auto* loader = static_cast<LoaderLink*>(link.get());
        std::size_t seen = 0;
        loader->fault = [&](const Command& cmd, std::size_t) -> std::optional<Bytes> {
            // The code is compared first, so seen counts only commands of the failing kind: chunk
            // 4 faults the fifth erase, whatever else was sent.
            if (cmd.code == c.code && seen++ == c.chunk)
                return c.reply;
            return std::nullopt;
        };
        EXPECT_EQ(testsupport::thrownText([&] { sequence().run(entry, device, false, link); }), c.failure);
        ASSERT_FALSE(reports.empty());
        // Even when the first chunk fails, the last report has the full size as its step, in the
        // form of an ordinary chunk report.
        EXPECT_EQ(reports.back(), Report(112408, -1, "<null>", "<null>"));
        // The failing chunk was the last command: no retry, no later task, no disconnect.
        EXPECT_EQ(loader->commands.back().code, c.code);
        EXPECT_EQ(loader->commandsWithCode(c.code).size(), c.chunk + 1);
        EXPECT_TRUE(loader->commandsWithCode(2).empty());
        // Writing starts only after all 14 chunks are erased, so a write or verify failure finds
        // 14 erases, and a failed erase finds those up to itself.
        EXPECT_EQ(loader->commandsWithCode(5).size(), c.code == 5 ? c.chunk + 1 : 14u);
    }
}

TEST_F(InstallationSequenceTest, ConnectReopensOnlyForValidFirmwareOnAReopeningVariant)
{
    // A reopen takes both firmware on the probe and a nonzero low byte in the reopen value; 0x100
    // has a low byte of 0 and stays on the same link.
    const struct {
        const char* name;
        bool firmwareMissing;
        std::uint32_t reopen;
        int opens;
    } cases[] = {
        {"no firmware, reopening variant", true, 1, 0},
        {"firmware, variant connects in place", false, 0, 0},
        {"firmware, reopening variant", false, 1, 1},
        {"only the low byte counts", false, 0x100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opens = 0;
        destroyedLinks = 0;
        const FirmwareImageEntry entry = row(16, c.reopen);
        auto first = std::make_unique<LoaderLink>();
        first->destroyed = &destroyedLinks;
        // Counted outside the link, since the reopening case destroys it before the checks run.
        int firstLinkCommands = 0;
        first->fault = [&](const Command&, std::size_t) -> std::optional<Bytes> {
            ++firstLinkCommands;
            return std::nullopt;
        };
        // Kept for comparing addresses only; after a reopen the object is gone.
        LoaderLink* original = first.get();
        std::unique_ptr<HDataLink> link = std::move(first);
        const auto start = Clock::instance().now();

        sequence().connect(entry, device, c.firmwareMissing, link);

        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(firstLinkCommands, 1) << "the first connect always goes out";
        if (c.opens == 0) {
            EXPECT_EQ(link.get(), original);
            EXPECT_EQ(destroyedLinks, 0);
        } else {
            // The old link is gone, the new one has the 60000 timeout and its own connect, and one
            // pause of 1000 ms has passed.
            EXPECT_EQ(destroyedLinks, 1);
            EXPECT_EQ(link.get(), reopened);
            EXPECT_EQ(link->timeout(), 60000);
            EXPECT_EQ(reopened->commands.size(), 1u);
            EXPECT_EQ(Clock::instance().now() - start, 1000 * Clock::nanosPerMilli);
        }
    }
}

TEST_F(InstallationSequenceTest, ReopenKeepsTryingElevenTimesAndReportsTheLastFailure)
{
    const FirmwareImageEntry entry = row(16, 1);
    // With 10 failures the eleventh open succeeds; with 11 that last attempt fails too, and its
    // text, not the first one, reaches the caller.
    const struct {
        int failures;
        const char* failure;
    } cases[] = {
        {10, "<no exception>"},
        {11, "cannot open device driver 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        opens = 0;
        openFailures = c.failures;
        std::unique_ptr<HDataLink> link = std::make_unique<LoaderLink>();
        // The probe's firmware takes the connect as the cue to restart: no reply.
        static_cast<LoaderLink*>(link.get())->fault = [](const Command&, std::size_t) { return Bytes{}; };
        const auto start = Clock::instance().now();
        EXPECT_EQ(testsupport::thrownText([&] { sequence().connect(entry, device, false, link); }), c.failure);
        EXPECT_EQ(opens, std::min(c.failures + 1, 11));
        // A lower bound of one 1000 ms pause per open, so at least 11 seconds in both cases.
        EXPECT_GE(Clock::instance().now() - start, opens * 1000 * Clock::nanosPerMilli);
        // The old link is given up before reopening, so when every attempt fails the caller is
        // left with a null link.
        EXPECT_EQ(link == nullptr, c.failures == 11);
    }
}

TEST_F(InstallationSequenceTest, AConnectFailureOnAFreshLinkCountsAsAFailedAttempt)
{
    const FirmwareImageEntry entry = row(16, 1);
    std::unique_ptr<HDataLink> link = std::make_unique<LoaderLink>();
    // One count shared by all links. Connect 1 goes to the original link, 2 and 3 to the first two
    // reopened ones, and 4 succeeds on the third, hence three opens.
    int connects = 0;
    auto refuseTwice = [&](LoaderLink* l) {
        l->fault = [&](const Command&, std::size_t) -> std::optional<Bytes> {
            if (++connects <= 3)
                return Bytes{0xFE, 0x00};
            return std::nullopt;
        };
    };
    refuseTwice(static_cast<LoaderLink*>(link.get()));
    // Every reopened link refuses until the third connect overall has been answered.
    auto seq = InstallationSequence({}, [&](const UsbDeviceInfo&) -> std::unique_ptr<HDataLink> {
        ++opens;
        auto fresh = std::make_unique<LoaderLink>();
        refuseTwice(fresh.get());
        return fresh;
    });
    seq.connect(entry, device, false, link);
    EXPECT_EQ(opens, 3);
    ASSERT_NE(link, nullptr);
}

TEST_F(InstallationSequenceTest, WithoutALinkTheNextInstallationOpensOneFirst)
{
    // Left behind by an installation whose every reopen attempt failed.
    std::unique_ptr<HDataLink> link;
    for (bool firmwareMissing : {false, true}) {
        opens = 0;
        // The previous round left a link behind; without this reset the second round would not
        // start from null.
        link.reset();
        const FirmwareImageEntry entry = row(20000, firmwareMissing ? 0 : 1);
        sequence().run(entry, device, firmwareMissing, link);
        // The link opened at the start also serves the installation: even the reopening variant
        // with firmware present opens no second one.
        EXPECT_EQ(opens, 1);
        ASSERT_EQ(link.get(), reopened);
        // 20000 bytes make three chunks: 8192, 8192 and 3616.
        EXPECT_EQ(reopened->commandsWithCode(3).size(), 3u);
    }
    // A null link passed straight to a task gives an ordinary failure with the task prefix.
    EXPECT_EQ(testsupport::thrownText([&] { sequence().eraseRange(nullptr, 0, 10); }),
              "Erase failed : no connection to the device");
}
