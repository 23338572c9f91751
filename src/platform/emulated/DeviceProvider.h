// The seam between the emulated Win32 calls and whatever serves the devices behind
// them: the simulated probes of sim/, or real probes through libusb-1.0 on Linux.
//
// A provider is written from this header alone. What holds for every hook:
// - Everything runs on the one thread that makes the Win32 calls. Requests are
//   completed on it too: inside a hook, from an event scheduled on emu::Clock, or
//   from the provider's own event handling, which the emulation's waits run through
//   the clock's event handler (Clock::setEventHandler). Never from another thread.
// - No hook blocks. A device that needs time answers later.
// - The emulation behaves as Windows does, not more kindly: a request runs until its
//   device completes it, cancelled or not, and its completion then reaches the
//   caller's buffer, OVERLAPPED block and event, even after CloseHandle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace emu {

// One present device interface of a class, as SetupAPI reports it.
struct InterfaceRecord {
    std::string instanceId;                  // e.g. USB\VID_3A7C&PID_0010\0412ABCD
    std::string devicePath;                  // what CreateFileA opens
    std::optional<std::string> manufacturer; // SPDRP_MFG; absent: the property cannot be read
    std::optional<std::string> description;  // SPDRP_DEVICEDESC
    std::optional<std::string> driverKey;    // SPDRP_DRIVER
};

// One ReadFile, WriteFile or DeviceIoControl as a device sees it. The device never
// touches the caller's memory: a write's bytes and a control's input were copied in
// when the request started; a read's bytes and a control's output go into the
// transfer's own buffer, and the emulation copies them to the caller when the
// transfer completes.
//
// A transfer completes exactly once (later completions are ignored), through
// completeRead, completeWrite, completeControl or fail.
class Transfer {
public:
    enum class Direction { read, write, control };
    using CompletionHandler = std::function<void(Transfer&)>;

    // A read of up to length bytes, or a write of length bytes from writeData.
    Transfer(Direction direction, std::size_t length, const std::uint8_t* writeData);
    // A device control with its input bytes and room for outputSize bytes of output.
    static std::shared_ptr<Transfer> makeControl(DWORD code, const void* input, std::size_t inputSize,
                                                 std::size_t outputSize);

    Direction direction() const { return direction_; }
    bool isRead() const { return direction_ == Direction::read; }
    bool isControl() const { return direction_ == Direction::control; }
    // Bytes asked for (read), offered (write) or room for output (control).
    std::size_t length() const { return length_; }
    // A write's bytes; a read's or a control's returned bytes once completed.
    const std::vector<std::uint8_t>& data() const { return data_; }
    // A control's code and input bytes.
    DWORD controlCode() const { return controlCode_; }
    const std::vector<std::uint8_t>& input() const { return input_; }
    // Still running: not completed yet (a cancelled transfer runs until its device
    // completes it).
    bool active() const { return !finished_; }
    // The caller asked for the transfer back (CancelIo, CancelIoEx or CloseHandle).
    bool cancelRequested() const { return cancelRequested_; }

    // Completes a read with up to length() bytes (more are cut off).
    void completeRead(const std::uint8_t* bytes, std::size_t count);
    // Completes a write, reporting how many bytes the device took.
    void completeWrite(std::size_t accepted);
    // Completes a control with its result and up to length() bytes of output.
    void completeControl(DWORD error, const std::uint8_t* output = nullptr, std::size_t count = 0);
    // Completes with a Win32 error code and the bytes moved before it (a read keeps
    // that many of the bytes it holds).
    void fail(DWORD error, std::size_t moved = 0);

    DWORD error() const { return error_; }
    std::size_t transferred() const { return transferred_; }

    // Used by the emulation.
    void setCompletionHandler(CompletionHandler handler) { onComplete_ = std::move(handler); }
    void markCancelRequested() { cancelRequested_ = true; }

private:
    void finish(DWORD error, std::size_t count);

    Direction direction_;
    std::size_t length_;
    std::vector<std::uint8_t> data_;
    DWORD controlCode_ = 0;
    std::vector<std::uint8_t> input_;
    bool finished_ = false;
    bool cancelRequested_ = false;
    DWORD error_ = ERROR_SUCCESS;
    std::size_t transferred_ = 0;
    CompletionHandler onComplete_;
};

// What an open device file does. The emulation owns it from CreateFileA to the
// close of its last handle, and destroys it then, while transfers may still run:
// a transfer must not need its DeviceFile to complete.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;

    // ReadFile or WriteFile. Must not block. Complete the transfer now (the call then
    // reports the outcome at once) or later (the call reports ERROR_IO_PENDING and
    // the request runs until the transfer completes).
    virtual void submit(std::shared_ptr<Transfer> transfer) = 0;

    // DeviceIoControl, the same way: complete now or later. A control completed later
    // makes the call report ERROR_IO_PENDING when it came with an OVERLAPPED block; a
    // synchronous call on an overlapped handle then waits on the file, that is until
    // some request on it completes, as kernel32 does. The default refuses every code
    // with ERROR_INVALID_FUNCTION.
    virtual void control(std::shared_ptr<Transfer> transfer);

    // The caller wants a running transfer back: CancelIo, CancelIoEx, or CloseHandle
    // with it outstanding. Called at most once per transfer. Must not block, and the
    // cancellation completes later: complete the transfer with ERROR_OPERATION_ABORTED,
    // or with its real result if the device finished it first, now or from a later
    // event, but always: a waiting GetOverlappedResult returns only then. The default
    // aborts it from the clock's next turn.
    virtual void cancel(const std::shared_ptr<Transfer>& transfer);

    // The last handle is being closed; cancel() has been called for every transfer
    // still running, and those complete later as promised. Must not block.
    virtual void close() {}
};

// Where the emulated SetupAPI and CreateFileA find devices.
class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;

    // The present interfaces of a device-interface class, in a stable order. A device
    // that cannot be read is left out; the others are still listed. Must not block
    // for longer than the few requests it takes to read identities.
    virtual std::vector<InterfaceRecord> interfaces(const GUID& classGuid) = 0;

    // CreateFileA of a path (a device path from interfaces(), possibly with a pipe
    // name after a backslash). On failure returns null and sets error to what
    // Windows would report: ERROR_FILE_NOT_FOUND for a path naming no present
    // device, ERROR_BUSY for a pipe or device someone else holds,
    // ERROR_ACCESS_DENIED when the system refuses us.
    virtual std::unique_ptr<DeviceFile> open(const std::string& path, DWORD access, DWORD shareMode,
                                             DWORD& error) = 0;

    // Where a device path's device sits, in the words of the system the user has
    // (e.g. "USB bus 3 device 5"). The default is the path itself.
    virtual std::string location(const std::string& devicePath) { return devicePath; }

    // The namespace of the locks on the probes it serves (platform/ProbeLock.h): empty
    // for real devices, whose serial numbers name them for every program of the system;
    // a simulated bus names itself, so that unrelated benches with the same serial
    // numbers never lock each other, while programs sharing a bench do.
    virtual std::string lockScope() { return {}; }

    // What the user can do about a failure to open a device with this error, as one
    // sentence, or empty when there is nothing to say beyond the error itself.
    virtual std::string advice(DWORD error)
    {
        (void)error;
        return {};
    }
};

// A GUID as device paths carry it: "{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
std::string guidText(const GUID& guid);

// Installs the provider (not owned; null: no devices at all). Returns the previous one.
DeviceProvider* setDeviceProvider(DeviceProvider* provider);
DeviceProvider* deviceProvider();

} // namespace emu
