// What the driver pipes (UsbSession.h) need of a USB device: bulk and control transfers
// that finish later, their cancellation, and clearing a halted endpoint. A real probe's
// port is its interface claimed through libusb (LibusbPort); a probe replayed from a
// trace has one of its own (sim/replay). The contract, hook by hook:
// - submit never blocks. It returns LIBUSB_SUCCESS, and done runs exactly once later,
//   from the event handling the emulation's waits run (never inside submit); or it
//   returns a libusb_error, and done never runs.
// - cancel never blocks; every transfer serving the tag finishes later as usual, with
//   LIBUSB_TRANSFER_CANCELLED or with what it got first.
// - A transfer's outcome carries the bytes it moved: received (IN) or sent (OUT).
#pragma once

#include <libusb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace usbhost {

struct UsbRequest {
    bool control = false;
    bool in = false;
    std::uint8_t endpoint = 0;            // bulk
    std::array<std::uint8_t, 8> setup{};  // control: the setup packet
    std::size_t length = 0;               // IN: bytes asked for; OUT: data.size()
    std::vector<std::uint8_t> data;       // OUT: the bytes to send (a control's data stage)
    unsigned timeoutMs = 0;               // 0: none (bulk transfers: the caller cancels)

    static UsbRequest bulkIn(std::uint8_t endpoint, std::size_t length);
    static UsbRequest bulkOut(std::uint8_t endpoint, std::vector<std::uint8_t> data);
    static UsbRequest controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, std::uint16_t length, unsigned timeoutMs);
};

struct UsbOutcome {
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    std::vector<std::uint8_t> moved;
    int actual = 0;
};

class UsbPort {
public:
    using Done = std::function<void(const UsbOutcome&)>;
    virtual ~UsbPort() = default;

    virtual int submit(UsbRequest request, const void* tag, Done done) = 0;
    virtual void cancel(const void* tag) = 0;
    // A short standard request, not a wait for the probe.
    virtual void clearHalt(std::uint8_t endpoint) = 0;
};

} // namespace usbhost
