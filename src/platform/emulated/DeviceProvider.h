// The seam between the emulated Win32 calls and whatever serves the devices behind
// them (today the simulated probes; real probes through another provider later).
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

// One ReadFile or WriteFile as a device sees it. The device never touches the
// caller's memory: a write's bytes were copied in when the request started, a read
// fills the transfer's own buffer, and the emulation copies that into the caller's
// buffer at completion, only if the request was neither cancelled nor closed first.
class Transfer {
public:
    enum class Direction { read, write };
    using CompletionHandler = std::function<void(Transfer&)>;

    Transfer(Direction direction, std::size_t length, const std::uint8_t* writeData);

    Direction direction() const { return direction_; }
    bool isRead() const { return direction_ == Direction::read; }
    // Bytes asked for (read) or offered (write).
    std::size_t length() const { return length_; }
    // A write's bytes; a read's bytes once completed.
    const std::vector<std::uint8_t>& data() const { return data_; }
    // Still waiting for the device: not completed, not cancelled.
    bool active() const { return !finished_; }

    // Completes a read with up to length() bytes (more are cut off).
    void completeRead(const std::uint8_t* bytes, std::size_t count);
    // Completes a write, reporting how many bytes the device took.
    void completeWrite(std::size_t accepted);
    // Completes with a Win32 error code and the bytes moved before it.
    void fail(DWORD error, std::size_t moved = 0);

    DWORD error() const { return error_; }
    std::size_t transferred() const { return transferred_; }

    // Used by the emulation: what to do once the request finishes.
    void setCompletionHandler(CompletionHandler handler) { onComplete_ = std::move(handler); }

private:
    void finish(DWORD error, std::size_t count);

    Direction direction_;
    std::size_t length_;
    std::vector<std::uint8_t> data_;
    bool finished_ = false;
    DWORD error_ = ERROR_SUCCESS;
    std::size_t transferred_ = 0;
    CompletionHandler onComplete_;
};

// What an open device file does. Everything runs on the caller's thread, inside the
// emulated calls; a device that needs time schedules its reaction on emu::Clock.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;
    // Starts a read or write: complete it now (the call then succeeds at once) or
    // later from a clock event (the call reports ERROR_IO_PENDING).
    virtual void submit(std::shared_ptr<Transfer> transfer) = 0;
    // The emulation has already completed the transfer as aborted; drop it.
    virtual void cancelled(const Transfer& transfer) { (void)transfer; }
    // DeviceIoControl: returns ERROR_SUCCESS or the error code of the failure.
    virtual DWORD ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD& returned) = 0;
    // The last handle is being closed; outstanding transfers are already cancelled.
    virtual void close() {}
};

// Where the emulated SetupAPI and CreateFileA find devices.
class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    // The present interfaces of a device-interface class, in a stable order.
    virtual std::vector<InterfaceRecord> interfaces(const GUID& classGuid) = 0;
    // Opens a path. On failure returns null and sets error (e.g. ERROR_FILE_NOT_FOUND,
    // ERROR_BUSY).
    virtual std::unique_ptr<DeviceFile> open(const std::string& path, DWORD access, DWORD shareMode,
                                             DWORD& error) = 0;
    // Where a device path's device sits, in the words of the system the user has
    // (e.g. "USB bus 3 device 5"). The default is the path itself.
    virtual std::string location(const std::string& devicePath) { return devicePath; }
};

// Installs the provider (not owned; null: no devices at all). Returns the previous one.
DeviceProvider* setDeviceProvider(DeviceProvider* provider);
DeviceProvider* deviceProvider();

} // namespace emu
