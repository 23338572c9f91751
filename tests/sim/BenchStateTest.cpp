// The bench's saved flash: the probe's own file and its records, saved as each loader
// command changes the flash, shared by the processes on one bench, the state file of
// earlier versions, and what the bench never does with files it did not write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/HexText.h"
#include "sim/BenchFile.h"
#include "sim/SavedFlash.h"
#include "support/SimBench.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SavedFlashFile, ReadsBackTheFlashItsRecordsLeave)
{
    const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes file = sim::flashfile::wholeFile(16, image + Bytes(8, 0xFF));
    EXPECT_EQ(file.size(), sim::flashfile::headerSize + sim::flashfile::recordHeaderSize + image.size())
        << "the erased tail is left out";
    file = file + sim::flashfile::erasedRecord(0, 4) + sim::flashfile::bytesRecord(2, Bytes{0x20, 0x30});
    std::string problem;
    auto contents = sim::flashfile::read(file, 16, problem);
    ASSERT_TRUE(contents) << problem;
    EXPECT_EQ(contents->flash, (sim::SavedFlash{16, {0xFF, 0xFF, 0x20, 0x30, 5, 6, 7, 8}}));
    EXPECT_FALSE(contents->cutShort);

    // Its writer ended while writing the last record: the command never happened.
    const Bytes cut(file.begin(), file.end() - 1);
    contents = sim::flashfile::read(cut, 16, problem);
    ASSERT_TRUE(contents) << problem;
    EXPECT_TRUE(contents->cutShort);
    EXPECT_EQ(contents->flash.bytes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8}));

    // The whole-file record ends on the flash's last byte: inside, to the byte.
    contents = sim::flashfile::read(file, 8, problem);
    ASSERT_TRUE(contents) << problem;
    EXPECT_EQ(contents->flash.bytes, (Bytes{0xFF, 0xFF, 0x20, 0x30, 5, 6, 7, 8}));
    EXPECT_FALSE(sim::flashfile::read(file, 7, problem)) << "a record one byte beyond the probe's flash";
    EXPECT_EQ(problem, "record 0 (at byte 16) lies outside the probe's 7 bytes of flash");
    EXPECT_FALSE(sim::flashfile::read(file, 6, problem)) << "a record beyond the probe's flash";
    EXPECT_EQ(problem, "record 0 (at byte 16) lies outside the probe's 6 bytes of flash");
    EXPECT_EQ(sim::flashfile::productIdOf(file, problem), std::optional<std::uint16_t>(16));
}

TEST(SavedFlashFile, RefusesWhatIsNoProbesFlashWithOneLine)
{
    const Bytes good = sim::flashfile::wholeFile(5, Bytes{1, 2});
    Bytes otherMagic = good;
    otherMagic[0] = 'X';
    Bytes nonZeroHeader = good;
    nonZeroHeader[12] = 1;
    Bytes unknownKind = good;
    unknownKind[sim::flashfile::headerSize] = 'Z';
    Bytes nonZeroPadding = good;
    nonZeroPadding[sim::flashfile::headerSize + 1] = 1;
    const struct {
        Bytes file;
        const char* problem;
    } cases[] = {
        {{}, "not a probe's saved flash (no QVFLASH1 header)"},
        {Bytes(good.begin(), good.begin() + 15), "not a probe's saved flash (no QVFLASH1 header)"},
        {otherMagic, "not a probe's saved flash (no QVFLASH1 header)"},
        {nonZeroHeader, "not a probe's saved flash (no QVFLASH1 header)"},
        {unknownKind, "record 0 (at byte 16) is of no known kind"},
        {nonZeroPadding, "record 0 (at byte 16) is of no known kind"},
        {good + sim::flashfile::erasedRecord(sim::flashfile::maxFlashSize, 1),
         "record 1 (at byte 30) lies outside the probe's 16777216 bytes of flash"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(sim::flashfile::productIdOf(c.file, problem));
        EXPECT_EQ(problem, c.problem);
    }
}

// A bench in a folder of its own, and the processes that use it: each a bus with the
// bench file applied, as a program's device backend has it.
class BenchStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "quorvane-bench-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        write("bench.json", R"({ "state": "state.json", "probes": [
            { "variant": "Quorvane Slate", "serial": "X", "firmware": "older" },
            { "variant": "Quorvane Marble", "serial": "Y", "firmware": "none" } ] })");
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Process {
        explicit Process(const fs::path& bench) : file(bus, bench)
        {
            file.setReporter([this](const std::string& line) { reports.push_back(line); });
            file.refresh();
        }
        sim::Probe& probe(const std::string& serial) { return *bus.findBySerial(serial); }
        // What the probe's flash holds from its start, as much as the image needs.
        Bytes flash(const std::string& serial, std::uint32_t length = 64)
        {
            const sim::Probe& p = probe(serial);
            return p.flash(p.variant().loadAddress, length);
        }

        sim::UsbBus bus;
        sim::BenchFile file;
        std::vector<std::string> reports;
    };

    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path bench() const { return path("bench.json"); }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const fs::path& file) const
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static struct stat statusOf(const fs::path& file)
    {
        struct stat status {};
        EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
        return status;
    }
    // What a loader's erase and write of one 8 KiB chunk do to the probe's flash.
    static void installChunk(sim::Probe& probe, std::uint32_t offset, std::uint8_t fill)
    {
        sim::Flash& flash = probe.flashMemory();
        flash.erase(flash.base() + offset, 8192);
        const Bytes chunk(8192, fill);
        flash.program(flash.base() + offset, chunk.data(), 8192);
    }

    testsupport::SimBench sim_; // virtual time and a clean emulation
    fs::path dir_;
};

TEST_F(BenchStateTest, EveryLoaderCommandIsOnDiskBeforeTheNextOneWithoutRewritingTheFile)
{
    Process writer(bench());
    sim::Probe& x = writer.probe("X");
    installChunk(x, 0, 0x11); // the first change writes the probe's file whole
    const struct stat first = statusOf(path("state.json.d/X.flash"));
    installChunk(x, 8192, 0x22);
    const struct stat second = statusOf(path("state.json.d/X.flash"));
    EXPECT_EQ(second.st_ino, first.st_ino) << "the next commands are appended, not a new file each";
    EXPECT_EQ(second.st_size - first.st_size, 2 * 12 + 8192);

    // A process that starts now, while the writer still runs (or after it was killed),
    // finds the probe as far as the installation got.
    Process next(bench());
    EXPECT_EQ(next.flash("X", 16384), Bytes(8192, 0x11) + Bytes(8192, 0x22));
    EXPECT_EQ(next.probe("X").mode(), sim::BootLoader::Mode::loader) << "the old image is gone";
    EXPECT_FALSE(fs::exists(path("state.json.d/Y.flash"))) << "a probe nobody changed is not written";
    EXPECT_TRUE(writer.reports.empty());
    EXPECT_FALSE(fs::exists(path("state.json"))) << "the old single file is not written";
}

// The probe's file deleted (or replaced) between two loader commands: the next command
// writes the flash whole again instead of appending to a file nobody can find any more.
TEST_F(BenchStateTest, AProbesFileDeletedMidInstallationIsWrittenWholeAtTheNextCommand)
{
    Process writer(bench());
    sim::Probe& x = writer.probe("X");
    installChunk(x, 0, 0x11);
    ASSERT_TRUE(fs::remove(path("state.json.d/X.flash")));
    installChunk(x, 8192, 0x22);
    ASSERT_TRUE(fs::exists(path("state.json.d/X.flash")));
    EXPECT_EQ(Process(bench()).flash("X", 16384), Bytes(8192, 0x11) + Bytes(8192, 0x22));
    EXPECT_TRUE(writer.reports.empty());
}

TEST_F(BenchStateTest, ProcessesOnOneBenchKeepEachOthersProbesAndSeeTheirWork)
{
    Process a(bench());
    Process b(bench());
    installChunk(a.probe("X"), 0, 0xA1);
    const struct stat xSaved = statusOf(path("state.json.d/X.flash"));
    installChunk(b.probe("Y"), 0, 0xB2);
    b.file.refresh();
    EXPECT_EQ(b.flash("X", 8192), Bytes(8192, 0xA1)) << "b takes up what a wrote at its next enumeration";
    installChunk(b.probe("Y"), 8192, 0xB3);
    b.file.saveState(); // as at b's end
    const struct stat xAfter = statusOf(path("state.json.d/X.flash"));
    EXPECT_EQ(xAfter.st_ino, xSaved.st_ino);
    EXPECT_EQ(xAfter.st_size, xSaved.st_size) << "b never writes back the probe it did not change";
    EXPECT_EQ(xAfter.st_mtim.tv_nsec, xSaved.st_mtim.tv_nsec);

    a.file.refresh();
    EXPECT_EQ(a.flash("Y", 16384), Bytes(8192, 0xB2) + Bytes(8192, 0xB3));
    Process c(bench());
    EXPECT_EQ(c.flash("X", 8192), Bytes(8192, 0xA1));
    EXPECT_EQ(c.flash("Y", 16384), Bytes(8192, 0xB2) + Bytes(8192, 0xB3));
}

TEST_F(BenchStateTest, ReadsTheSingleStateFileOfEarlierVersionsAndNeverWritesIt)
{
    const std::string old = R"({"X": {"productId": 5, "flash": ")" + hextext::encode(Bytes{1, 2, 3}) +
                            R"("}, "Y": {"productId": 16, "flash": "0405"}})";
    write("state.json", old);
    Process p(bench());
    EXPECT_EQ(p.flash("X", 4), (Bytes{1, 2, 3, 0xFF}));
    EXPECT_EQ(p.flash("Y", 2), Bytes(2, 0xFF)) << "saved for another variant";
    installChunk(p.probe("X"), 8192, 0x33);
    Process next(bench());
    EXPECT_EQ(next.flash("X", 3), (Bytes{1, 2, 3})) << "the probe's own file has what it had";
    EXPECT_EQ(next.flash("X", 8192 + 8)[8192], 0x33);
    EXPECT_EQ(read(path("state.json")), old);
}

TEST_F(BenchStateTest, AFileThatIsNoSavedFlashIsKeptAndSaidOnce)
{
    write("state.json", "{ not json");
    fs::create_directory(path("state.json.d"));
    write("state.json.d/X.flash", "my notes, not a flash");
    Process p(bench());
    EXPECT_EQ(p.probe("X").mode(), sim::BootLoader::Mode::application) << "the bench's older firmware";
    installChunk(p.probe("X"), 0, 0x44);
    installChunk(p.probe("X"), 8192, 0x45);
    installChunk(p.probe("Y"), 0, 0x46);
    p.file.refresh();
    // Compared whole, but not shown: a replaced file would be a flash's worth of bytes.
    EXPECT_TRUE(read(path("state.json")) == "{ not json") << "replaced";
    EXPECT_TRUE(read(path("state.json.d/X.flash")) == "my notes, not a flash") << "replaced";
    ASSERT_EQ(p.reports.size(), 2u) << "once per file";
    EXPECT_EQ(p.reports[0], "bench state " + path("state.json.d/X.flash").string() +
                                ": not a probe's saved flash (no QVFLASH1 header); kept as it is: probe X's flash is"
                                " neither read from it nor saved while it is there");
    EXPECT_EQ(p.reports[1], "bench state " + path("state.json").string() +
                                ": not valid JSON; kept as it is, and the probes it would hold start from the bench's"
                                " firmware");
    EXPECT_EQ(Process(bench()).flash("Y", 8192), Bytes(8192, 0x46)) << "the other probe is saved all the same";
}

TEST_F(BenchStateTest, AFailedSaveIsSaidOnceAndTriedAgainAtTheNextRefresh)
{
    Process p(bench());
    write("state.json.d", "a file where the probes' folder goes");
    installChunk(p.probe("X"), 0, 0x55);
    installChunk(p.probe("X"), 8192, 0x56);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0], "bench state " + path("state.json.d").string() +
                                ": is not a folder of this user's; nothing is saved there");

    fs::remove(path("state.json.d"));
    p.file.refresh(); // the next poll, with no new command
    EXPECT_EQ(Process(bench()).flash("X", 16384), Bytes(8192, 0x55) + Bytes(8192, 0x56));
    EXPECT_EQ(p.reports.size(), 1u);
}

TEST_F(BenchStateTest, NeverWritesThroughALinkPlantedAtAnyOfItsNames)
{
    const fs::path victim = path("victim");
    write("victim", "the victim's file");
    fs::create_directory(path("victims"));
    struct Case {
        std::vector<std::string> links; // names beside the bench that lead to the victim
        bool savesY;
    };
    const Case cases[] = {
        // The old single file and the name its writer used to write beside it.
        {{"state.json", "state.json.new", "state.json.d/X.flash"}, true},
        {{"state.json.lock"}, false},
        {{"state.json.d"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.links.front());
        fs::remove_all(path("state.json.d"));
        fs::remove(path("state.json.lock"));
        for (const std::string& name : c.links) {
            if (name.find('/') != std::string::npos)
                fs::create_directories(path(name).parent_path());
            fs::create_symlink(name == "state.json.d" ? path("victims") : victim, path(name));
        }
        {
            Process p(bench());
            installChunk(p.probe("X"), 0, 0x66);
            installChunk(p.probe("Y"), 0, 0x67);
            EXPECT_FALSE(p.reports.empty());
        }
        EXPECT_EQ(read(victim), "the victim's file");
        EXPECT_TRUE(fs::is_empty(path("victims")));
        for (const std::string& name : c.links)
            EXPECT_TRUE(fs::is_symlink(path(name))) << name << " is left as it is";
        EXPECT_EQ(Process(bench()).flash("Y", 1)[0], c.savesY ? 0x67 : 0xFF);
        for (const std::string& name : c.links)
            fs::remove(path(name));
    }
}

} // namespace
