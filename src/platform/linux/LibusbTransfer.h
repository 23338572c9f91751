// Asynchronous libusb-1.0 transfers: each owns its libusb transfer and its buffer from
// submission until libusb reports it finished, so a late completion only ever lands
// in memory of its own; a set holds those in flight and writes the trace.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/UsbTrace.h"

namespace usbhost {

class LibusbTransfer {
public:
    using Done = std::function<void(const LibusbTransfer&)>;

    // A bulk transfer: IN of `length` bytes, or OUT of the bytes given. No time-out:
    // the caller bounds the wait and cancels.
    static std::unique_ptr<LibusbTransfer> bulkIn(libusb_device_handle* handle, std::uint8_t endpoint,
                                                  std::size_t length);
    static std::unique_ptr<LibusbTransfer> bulkOut(libusb_device_handle* handle, std::uint8_t endpoint,
                                                   std::vector<std::uint8_t> data);
    // A control transfer: the setup packet's fields, the data stage's bytes for OUT
    // requests, room for wLength bytes for IN requests (bit 7 of requestType).
    static std::unique_ptr<LibusbTransfer> control(libusb_device_handle* handle, std::uint8_t requestType,
                                                   std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                   std::uint16_t length, const std::vector<std::uint8_t>& outData,
                                                   unsigned timeoutMs);
    ~LibusbTransfer();
    LibusbTransfer(const LibusbTransfer&) = delete;
    LibusbTransfer& operator=(const LibusbTransfer&) = delete;

    bool isControl() const;
    bool isIn() const;
    // Bytes asked for (IN) or offered (OUT), the data stage only for controls.
    int length() const;
    libusb_transfer_status status() const { return raw_->status; }
    // Bytes moved, the data stage only for controls.
    int actual() const { return raw_->actual_length; }
    // The bytes moved: received (IN) or sent (OUT).
    std::vector<std::uint8_t> moved() const;

    // What the transfer serves (the request it was made for), to find it by.
    const void* tag = nullptr;
    // Which device it went to, as the trace names it ("3-5").
    std::string device;

private:
    friend class TransferSet;
    explicit LibusbTransfer(std::size_t bufferSize);
    static void LIBUSB_CALL finished(libusb_transfer* transfer);
    const std::uint8_t* data() const;

    libusb_transfer* raw_;
    std::vector<std::uint8_t> buffer_;
    class TransferSet* owner_ = nullptr;
    Done done_;
    double submittedMs_ = 0;
};

class TransferSet {
public:
    // trace may be null: no trace.
    explicit TransferSet(UsbTrace* trace) : trace_(trace) {}
    TransferSet(const TransferSet&) = delete;
    TransferSet& operator=(const TransferSet&) = delete;

    // Submits the transfer, which the set owns from now until libusb reports it
    // finished; done runs then, from libusb's event handling, and the transfer goes.
    // Returns libusb's submit result; on failure done never runs and the transfer is gone.
    int submit(std::unique_ptr<LibusbTransfer> transfer, LibusbTransfer::Done done);
    // Asks libusb to cancel what serves tag (null: everything); done follows later.
    void cancel(const void* tag);
    std::size_t size() const { return inFlight_.size(); }
    // Lets go of transfers libusb never reported finished (at the very end, when
    // waiting for them failed): left to libusb rather than freed under it.
    void abandon();

private:
    friend class LibusbTransfer;
    void finished(LibusbTransfer& transfer);
    void trace(const LibusbTransfer& transfer, const std::string& result);

    UsbTrace* trace_;
    std::map<const LibusbTransfer*, std::unique_ptr<LibusbTransfer>> inFlight_;
};

} // namespace usbhost
