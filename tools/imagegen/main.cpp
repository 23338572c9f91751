// quorvane-imagegen: builds the built-in firmware images and release notes from tools/images
// and writes them as C++ constant data and as image files.
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArmPayload.h"
#include "DataSourceWriter.h"
#include "ImageManifest.h"
#include "ThumbPayload.h"
#include "firmware/FirmwareImageHeader.h"
#include "link/HException.h"

namespace fs = std::filesystem;
using namespace imagegen;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string symbolStem(const std::string& key)
{
    std::string stem = "builtin" + key;
    // Index 7 is the first character after the seven letters of "builtin", so a key "granite"
    // becomes "builtinGranite". The cast to unsigned char is needed because toupper is undefined
    // for negative char values.
    stem[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[7])));
    return stem;
}

std::string versionLabel(const ImageSpec& spec)
{
    return std::to_string(spec.versionMajor) + "." + std::to_string(spec.versionMinor);
}

std::vector<std::uint8_t> makeImage(const ImageSpec& spec)
{
    // The payload size below is size minus headerLength, so this check keeps the subtraction from
    // wrapping and leaves at least one byte of payload.
    if (spec.size <= spec.headerLength)
        throw std::runtime_error(spec.key + ": image smaller than its header");
    // The payload is linked to run just behind the header, so its base address is the load address
    // plus the header length.
    PayloadRequest request{spec.key, spec.product, versionLabel(spec), spec.versionText,
                           spec.loadAddress + spec.headerLength, spec.size - spec.headerLength,
                           spec.ramBase, spec.ramSize};
    // The vector table offset counts from the start of the image, header included. With a header
    // of 0x100 bytes and an offset of 0x200, the table lies 0x100 bytes into the payload.
    const std::vector<std::uint8_t> payload =
        spec.code == CodeKind::arm
            ? synthesizeArmPayload(request)
            : synthesizeThumbPayload(request, {spec.loadAddress + spec.vectorTableOffset, spec.startAddress,
                                               spec.interruptCount});
    FirmwareImageOptions options;
    options.versionMajor = spec.versionMajor;
    options.versionMinor = spec.versionMinor;
    options.versionText = spec.versionText;
    options.headerLength = spec.headerLength;
    // Only Thumb images carry the manifest's start address in their options; ARM images pass 0
    // whatever the manifest holds.
    options.startAddress = spec.code == CodeKind::thumb ? spec.startAddress : 0;
    options.textFiller = spec.filler;
    std::vector<std::uint8_t> image = buildFirmwareImage(options, payload.data(), payload.size());
    // The finished bytes go through the checker before anything is written, and only the first
    // problem found is reported.
    const auto problems = checkFirmwareImage(image.data(), image.size());
    if (!problems.empty())
        throw std::runtime_error(spec.key + ": " + describeFirmwareImageProblem(problems.front()));
    if (image.size() != spec.size)
        throw std::runtime_error(spec.key + ": built image has the wrong size");
    return image;
}

void run(const fs::path& manifestPath, const fs::path& sourceDir, const fs::path& imageDir)
{
    const ImageManifest manifest = parseImageManifest(readFile(manifestPath));
    std::vector<NamedBlob> blobs;
    // Filled while the notes are prepared, so that each image's notesId can be checked before that
    // image is built.
    std::map<std::string, bool> notesIds;
    for (const NotesSpec& notes : manifest.notes) {
        const std::string text = prepareReleaseNotes(notes, readFile(manifestPath.parent_path() / notes.file));
        blobs.push_back({symbolStem(notes.id) + "Notes", true, {text.begin(), text.end()}});
        notesIds[notes.id] = true;
    }
    fs::create_directories(sourceDir);
    fs::create_directories(imageDir);
    for (const ImageSpec& spec : manifest.images) {
        if (!notesIds.count(spec.notesId))
            throw std::runtime_error(spec.key + ": no notes named " + spec.notesId);
        std::vector<std::uint8_t> image = makeImage(spec);
        writeFile(imageDir / (spec.key + ".bin"), image.data(), image.size());
        // The image is moved into the list, so this has to follow writeFile, which still reads it.
        blobs.push_back({symbolStem(spec.key) + "Image", false, std::move(image)});
    }
    const std::string header = declarationsSource(blobs);
    const std::string definitions = definitionsSource(blobs, "firmware/BuiltinFirmwareData.h");
    writeFile(sourceDir / "BuiltinFirmwareData.h", header.data(), header.size());
    writeFile(sourceDir / "BuiltinFirmwareData.cpp", definitions.data(), definitions.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: quorvane-imagegen MANIFEST SOURCE_DIR IMAGE_DIR\n";
        return 2;
    }
    try {
        run(argv[1], argv[2], argv[3]);
    } catch (const HException& e) {
        // HException hands out its text through message(), so it has a handler of its own beside
        // the one for standard exceptions.
        std::cerr << "quorvane-imagegen: " << e.message() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "quorvane-imagegen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
