// What libusb's failures become for the links above, the sentence a user without
// permission gets, and the transfer trace: its lines and the file it goes to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "BuildConstants.h"
#include "platform/linux/LibusbErrors.h"
#include "platform/linux/UsbTrace.h"

namespace {

using namespace usbhost;

TEST(LibusbErrors, FailuresBecomeTheErrorsWindowsDriverStackReports)
{
    struct ErrorCase {
        int result;
        DWORD error;
    };
    // The ones the links tell apart or the user meets; every other one maps too.
    const ErrorCase errors[] = {
        {LIBUSB_SUCCESS, ERROR_SUCCESS},
        {LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
        {LIBUSB_ERROR_BUSY, ERROR_BUSY},                   // "device already in use"
        {LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
        {LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},
        {LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
        {LIBUSB_ERROR_OVERFLOW, ERROR_IO_DEVICE},
        {-55, ERROR_GEN_FAILURE},                          // a code this build does not know
    };
    for (const ErrorCase& c : errors)
        EXPECT_EQ(win32ErrorOfResult(c.result), c.error) << c.result;

    struct StatusCase {
        libusb_transfer_status status;
        DWORD error;
        const char* name;
    };
    const StatusCase statuses[] = {
        {LIBUSB_TRANSFER_COMPLETED, ERROR_SUCCESS, "completed"},
        {LIBUSB_TRANSFER_CANCELLED, ERROR_OPERATION_ABORTED, "cancelled"},
        {LIBUSB_TRANSFER_STALL, ERROR_GEN_FAILURE, "stall"},
        {LIBUSB_TRANSFER_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED, "no_device"},
        {LIBUSB_TRANSFER_TIMED_OUT, ERROR_SEM_TIMEOUT, "timed_out"},
        {LIBUSB_TRANSFER_OVERFLOW, ERROR_IO_DEVICE, "overflow"},
        {LIBUSB_TRANSFER_ERROR, ERROR_GEN_FAILURE, "error"},
    };
    for (const StatusCase& c : statuses) {
        EXPECT_EQ(win32Error(c.status), c.error) << c.name;
        EXPECT_STREQ(statusName(c.status), c.name);
    }
    EXPECT_NE(permissionAdvice().find("70-quorvane.rules"), std::string::npos);
    EXPECT_NE(permissionAdvice().find("plug the probe in again"), std::string::npos);
}

TEST(UsbTrace, LinesAreJsonWithWhatWasSentOrReceived)
{
    TraceEntry bulk;
    bulk.timeMs = 12.5;
    bulk.durationMs = 0.25;
    bulk.device = "3-5";
    bulk.endpoint = 0x02;
    bulk.length = 5;
    bulk.result = "completed";
    bulk.actual = 5;
    bulk.bytes = {0x08, 0x51, 0x56, 0xA5, 0x0F};
    EXPECT_EQ(usbtrace::encode(bulk), R"({"time_ms":12.500,"device":"3-5","transfer":"bulk","direction":"out",)"
                               R"("endpoint":"0x02","length":5,"result":"completed","actual":5,)"
                               R"("duration_ms":0.250,"bytes":"085156a50f"})");

    TraceEntry control;
    control.device = "3-\"x\"";
    control.control = true;
    control.in = true;
    control.setup = {0x80, 6, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00};
    control.length = 255;
    control.result = "not submitted: LIBUSB_ERROR_NO_DEVICE";
    const auto json = nlohmann::json::parse(usbtrace::encode(control));
    EXPECT_EQ(json["device"], "3-\"x\"");
    EXPECT_EQ(json["transfer"], "control");
    EXPECT_EQ(json["direction"], "in");
    EXPECT_EQ(json["request"]["bmRequestType"], "0x80");
    EXPECT_EQ(json["request"]["bRequest"], 6);
    EXPECT_EQ(json["request"]["wValue"], 0x0303);
    EXPECT_EQ(json["request"]["wIndex"], 0x0409);
    EXPECT_EQ(json["request"]["wLength"], 255);
    EXPECT_EQ(json["result"], "not submitted: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ(json["bytes"], "");
    EXPECT_FALSE(json.contains("endpoint"));
}

std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// QUORVANE_USB_TRACE names a file in a shared directory as often as not: what stands at
// the name, a link planted there or an old trace, is replaced, never followed or
// truncated, and the new trace is the user's alone.
TEST(UsbTrace, TheTraceIsANewFileOfTheUserAloneThatReplacesWhatStoodAtItsName)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quorvane-trace-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "victim") << "the victim's own data\n";
    std::ofstream(dir / "old.jsonl") << "an old trace\n";
    fs::create_symlink(dir / "victim", dir / "planted.jsonl");
    const mode_t umaskBefore = umask(0);

    TraceEntry entry;
    entry.device = "3-5";
    entry.result = "completed";
    for (const char* name : {"planted.jsonl", "old.jsonl", "new.jsonl"}) {
        SCOPED_TRACE(name);
        const fs::path trace = dir / name;
        setenv("QUORVANE_USB_TRACE", trace.c_str(), 1);
        {
            const auto usbTrace = UsbTrace::fromEnvironment();
            ASSERT_NE(usbTrace, nullptr);
            // Committed at once: a crash before the first transfer leaves an empty trace.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(trace)));
            usbTrace->write(entry);
            usbTrace->write(entry);
        }
        // The first line names the format and the program that wrote it.
        const std::string header = usbtrace::encode(
            usbtrace::Header{usbtrace::formatVersion, program_invocation_short_name, buildconstants::programVersion});
        EXPECT_EQ(contentOf(trace), header + "\n" + usbtrace::encode(entry) + "\n" + usbtrace::encode(entry) + "\n");
        EXPECT_EQ(fs::status(trace).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    unsetenv("QUORVANE_USB_TRACE");
    umask(umaskBefore);
    EXPECT_EQ(contentOf(dir / "victim"), "the victim's own data\n");
    // Nothing but the three traces and the victim.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
    fs::remove_all(dir);
}

} // namespace
