// Reading image files bounded by what a probe can hold: the kind of file and its size
// first, then the header's declared length, then the rest.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFile.h"
#include "link/HException.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes small files, damaged images and special files into a scratch directory and checks what
// the two bounded readers return or refuse. The fixture creates the directory before a test and
// deletes it afterwards, and its helpers turn short names into full paths. Refusals arrive as
// HException, whose message is compared word for word, so rewording an error in the reader means
// changing the table here too.
int processId()
{
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

class FirmwareImageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep test processes running at the same time out of each
        // other's directories.
        dir_ = fs::temp_directory_path() /
               ("quorvane-image-file-test-" + std::to_string(processId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left; a missing
        // directory is not an error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string file = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before the path is handed out. Binary mode keeps Windows from expanding 0x0A bytes.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    // Creates nothing, so it can name a missing file; an empty name gives the directory itself.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

Bytes graniteImage()
{
    const FirmwareImageEntry& row = firmwareCatalogue[2];
    return Bytes(row.image, row.image + row.imageSize);
}

// The one-line reason readFirmwareImageFile gives, or empty when it reads the file.
std::string refusal(const std::string& file)
{
    try {
        // The contents are dropped, and any exception other than HException escapes and fails the
        // test.
        readFirmwareImageFile(file);
        return {};
    } catch (const HException& e) {
        return e.message();
    }
}

} // namespace

TEST_F(FirmwareImageFile, AWellFormedImageIsReadWhole)
{
    EXPECT_EQ(readFirmwareImageFile(write("granite.bin", graniteImage())), graniteImage());
}

TEST_F(FirmwareImageFile, WhatCannotBeAnImageIsRefusedBeforeItIsRead)
{
    Bytes cut = graniteImage();
    // The header survives the cut and still declares 349968 bytes (0x55710), which is how the
    // reader can tell.
    cut.resize(1000);
    Bytes longer = graniteImage();
    longer.push_back(0);
    Bytes corrupt = graniteImage();
    // Offset 0x2000 lies in the payload, so the lengths still add up and the CRC is the one thing
    // that fails.
    corrupt[0x2000] ^= 0x01;
    const std::string sparse = path("sparse.bin");
    // The file must exist before resize_file can extend it; 1 << 34 is the 17179869184 in the
    // expected message.
    std::ofstream(sparse).close();
    fs::resize_file(sparse, std::uint64_t{1} << 34); // 16 GiB of nothing on the disk
    const std::string largest = std::to_string(largestFirmwareFlashSize());

    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {path(""), path("") + ": not a regular file"},
        {sparse, sparse + ": 17179869184 bytes, more than the " + largest + " bytes a Quorvane probe's flash can hold"},
        {write("cut.bin", cut), path("cut.bin") + ": not a well-formed firmware image: header and payload lengths do "
                                                  "not add up to the image size (the header declares 349968 bytes, "
                                                  "the file has 1000)"},
        {write("longer.bin", longer), path("longer.bin") + ": not a well-formed firmware image: header and payload "
                                                           "lengths do not add up to the image size (the header "
                                                           "declares 349968 bytes, the file has 349969)"},
        {write("corrupt.bin", corrupt), path("corrupt.bin") + ": not a well-formed firmware image: payload CRC mismatch"},
        {write("zeros.bin", Bytes(0x1000, 0)), path("zeros.bin") + ": not a firmware image (magic 0x00000000)"},
        {write("short.bin", Bytes(0x20, 0)), path("short.bin") + ": 32 bytes, too short for a firmware image header"},
    };
#ifndef _WIN32
    // The system's own words for a missing file, and the kinds of file only POSIX has.
    const std::string fifo = path("fifo");
    // Fatal because the FIFO case below depends on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({path("missing.bin"), "cannot open " + path("missing.bin") + ": No such file or directory"});
    cases.push_back({"/dev/zero", "/dev/zero: not a regular file"});
    // Opening a FIFO would wait for a writer that never comes.
    cases.push_back({fifo, fifo + ": not a regular file"});
#else
    // The system's wording varies here, so just the start is compared: rfind with position 0 can
    // match only at the beginning.
    EXPECT_EQ(refusal(path("missing.bin")).rfind("cannot open " + path("missing.bin") + ": ", 0), 0u);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(refusal(c.file), c.reason);
    }
}

TEST_F(FirmwareImageFile, AnyFileIsReadUpToItsBound)
{
    const Bytes bytes(1000, 0xA5);
    const std::string file = write("payload.bin", bytes);
    // The bound is inclusive, as 1000 bytes pass a limit of 1000 and fail one of 999. The 0xA5
    // filling is no image, so this reader does not look at the format.
    EXPECT_EQ(readBoundedFile(file, 1000), bytes);
    EXPECT_THROW(readBoundedFile(file, 999), HException);
    EXPECT_THROW(readBoundedFile(path(""), 1000), HException);
}
