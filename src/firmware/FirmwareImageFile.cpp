// Bounded reading of image files: the kind and size of the file first, then the header,
// then the rest.
#include "firmware/FirmwareImageFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>

#include "firmware/FirmwareCatalogue.h"
#include "firmware/FirmwareImageFit.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"

namespace {

namespace fs = std::filesystem;

struct OpenFile {
    std::ifstream in;
    std::uint64_t size = 0;
};

// Opens only a regular file no larger than `maxSize`: a device or a FIFO has no size to
// check and may never end, and opening a FIFO would wait for a writer.
OpenFile openRegularFile(const std::string& path, std::uint64_t maxSize)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error)
        throw HException("cannot open " + path + ": " + error.message());
    if (!fs::is_regular_file(status))
        throw HException(path + ": not a regular file");
    OpenFile file;
    file.size = fs::file_size(path, error);
    if (error)
        throw HException("cannot read " + path + ": " + error.message());
    if (file.size > maxSize)
        throw HException(path + ": " + std::to_string(file.size) + " bytes, more than the " + std::to_string(maxSize) +
                         " bytes a Quorvane probe's flash can hold");
    file.in.open(path, std::ios::binary);
    if (!file.in)
        throw HException("cannot open " + path);
    return file;
}

// Appends the next `count` bytes of the file. The size was checked before, so the
// allocation is bounded; it can still fail on a machine short of memory.
void readMore(OpenFile& file, std::vector<std::uint8_t>& bytes, std::uint64_t count, const std::string& path)
{
    const std::size_t at = bytes.size();
    try {
        bytes.resize(at + static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        throw HException(path + ": not enough memory to read " + std::to_string(file.size) + " bytes");
    } catch (const std::length_error&) {
        throw HException(path + ": not enough memory to read " + std::to_string(file.size) + " bytes");
    }
    file.in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(count));
    if (static_cast<std::uint64_t>(file.in.gcount()) != count)
        throw HException("cannot read " + path + (file.in.bad() ? "" : ": it became shorter while being read"));
}

// A file that grew while it was read is not the file whose size was checked.
void expectEnd(OpenFile& file, const std::string& path)
{
    if (file.in.peek() != std::ifstream::traits_type::eof())
        throw HException("cannot read " + path + ": it grew while being read");
}

} // namespace

std::vector<std::uint8_t> readBoundedFile(const std::string& path, std::uint64_t maxSize)
{
    OpenFile file = openRegularFile(path, maxSize);
    std::vector<std::uint8_t> bytes;
    readMore(file, bytes, file.size, path);
    expectEnd(file, path);
    return bytes;
}

std::vector<std::uint8_t> readFirmwareImageFile(const std::string& path)
{
    OpenFile file = openRegularFile(path, largestFirmwareFlashSize());
    std::vector<std::uint8_t> bytes;
    readMore(file, bytes, std::min<std::uint64_t>(file.size, firmwareExtendedHeaderLength), path);
    const auto header = decodeFirmwareImageHeader(bytes.data(), bytes.size());
    if (!header || header->magic != firmwareImageMagic)
        throw HException(path + ": " + firmwareImageDefect(bytes.data(), bytes.size()));
    const std::uint64_t declared = std::uint64_t{header->headerLength} + header->payloadLength;
    if (declared != file.size)
        throw HException(path + ": not a well-formed firmware image: " +
                         describeFirmwareImageProblem(FirmwareImageProblem::sizeMismatch) + " (the header declares " +
                         std::to_string(declared) + " bytes, the file has " + std::to_string(file.size) + ")");
    readMore(file, bytes, file.size - bytes.size(), path);
    expectEnd(file, path);
    if (std::string defect = firmwareImageDefect(bytes.data(), bytes.size()); !defect.empty())
        throw HException(path + ": " + defect);
    return bytes;
}
