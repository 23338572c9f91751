// What the commands of quorvane-probes share: the probe a command is given, the image
// and the outputs of an installation, and the commands themselves, for the dispatcher.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "InstallOutput.h"
#include "ParallelOutput.h"
#include "ProbeInstaller.h"
#include "ProbesTool.h"
#include "StopRequests.h"
#include "TextInstallOutput.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"
#include "firmware/Sha256.h"
#include "link/HException.h"
#include "platform/PrivateDirectory.h"
#include "platform/ReplacementFile.h"

namespace probestool {

// The commands, each in a file of its own.
int listProbes(bool json, std::ostream& out);
int showInfo(const std::string& serial, bool json, std::ostream& out);
int installOne(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console);
int installAll(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console);
int installAsWorker(const ProbesCommandLine& line, std::ostream& out, std::ostream& err,
                    const ProbesConsole& console);
int watch(const ProbesCommandLine& line, std::ostream& out, std::ostream& err, const ProbesConsole& console);
// trace summary and trace strip: files only.
int traceCommand(const ProbesCommandLine& line, std::ostream& out, std::ostream& err);

// The chosen probe and its catalogue row; a probe the updater carries no image for is
// refused before any link is opened, as the device page does.
struct Target {
    UsbDeviceInfo device;
    const FirmwareImageEntry* row;
};

Target chooseTarget(const std::string& serial);

bool allSucceeded(const std::vector<ProbeResult>& results);

std::unique_ptr<InstallOutput> makeOutput(const ProbesCommandLine& line, TextInstallOutput::Style style,
                                          std::ostream& out, std::ostream& err, const ProbesConsole& console);

InstallChoices installChoices(const ProbesCommandLine& line);

// The image of a parallel run, read and checked once by the coordinator and handed to
// every worker as a private copy (in the user's private directory, readable by the user
// alone) together with its digest, which each worker checks before it installs: the
// file the user named may change during the run, the probes all get what was checked.
class RunImage {
public:
    explicit RunImage(const std::optional<ImageFile>& image)
    {
        if (!image)
            return;
        sha256_ = sha256Hex(image->bytes.data(), image->bytes.size());
        shown_ = image->path;
        std::string problem;
        const auto directory = files::privateRuntimeDirectory("quorvane", problem);
        std::error_code ignored;
        const std::filesystem::path base = directory ? *directory : std::filesystem::temp_directory_path(ignored);
        std::random_device random;
        char name[64];
        std::snprintf(name, sizeof name, "image-%08x%08x.bin", random(), random());
        copy_ = base / name;
        // Created exclusively, never through a link and for the user alone: without a
        // private directory the copy lies in the shared temporary one.
        std::string error;
        if (!files::replaceFile(copy_, image->bytes, files::FileAccess::ownerOnly, error)) {
            copy_.clear();
            throw HException("cannot keep a copy of " + image->path + " for the run: " + error);
        }
    }
    ~RunImage()
    {
        std::error_code ignored;
        if (!copy_.empty())
            std::filesystem::remove(copy_, ignored);
    }
    RunImage(const RunImage&) = delete;
    RunImage& operator=(const RunImage&) = delete;

    // What every worker is told of the image.
    std::vector<std::string> workerArgs() const
    {
        if (copy_.empty())
            return {};
        return {"--image=" + copy_.string(), "--image-sha256=" + sha256_, "--image-shown=" + shown_};
    }

private:
    std::filesystem::path copy_;
    std::string sha256_;
    std::string shown_;
};

// After a probe's result: one that standard output could not show goes to standard
// error, which is often still the terminal when the output was a pipe.
void tellIfUnseen(const StopRequests& stops, const ProbeResult& result);

// What every worker of a parallel run is told besides its probe.
std::vector<std::string> workerArgs(const ProbesCommandLine& line, const RunImage& image);

std::unique_ptr<ParallelOutput> makeParallelOutput(const ProbesCommandLine& line, ProbeBoard::Style style,
                                                   std::ostream& out, std::ostream& err,
                                                   const ProbesConsole& console);

} // namespace probestool
