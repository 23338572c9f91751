// Driver pipes over a claimed libusb interface: stream reads, writes, controls, cancels.
#include "platform/linux/UsbSession.h"

#include <algorithm>

#include "platform/QuorvaneDriver.h"
#include "platform/linux/LibusbErrors.h"

namespace usbhost {

namespace {

// Host to device, vendor request, to the device.
constexpr std::uint8_t vendorRequestType = 0x40;
static_assert(vendorRequestType == (static_cast<int>(LIBUSB_ENDPOINT_OUT) | static_cast<int>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                    static_cast<int>(LIBUSB_RECIPIENT_DEVICE)));

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

} // namespace

std::unique_ptr<UsbSession> UsbSession::open(libusb_device* device, const DriverPipes& pipes, std::string name,
                                             TransferSet& transfers, DWORD& error)
{
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        error = win32ErrorOfResult(opened);
        return nullptr;
    }
    // From here the session owns the handle and closes it on every path.
    std::unique_ptr<UsbSession> session(new UsbSession(handle, pipes, std::move(name), transfers));
    // A kernel driver bound to the interface (a serial driver for the FTDI chip) is
    // detached while we hold it and bound again when we let go.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, pipes.interfaceNumber);
    if (claimed != LIBUSB_SUCCESS) {
        error = win32ErrorOfResult(claimed);
        return nullptr;
    }
    session->claimed_ = true;
    error = ERROR_SUCCESS;
    return session;
}

UsbSession::UsbSession(libusb_device_handle* handle, const DriverPipes& pipes, std::string name,
                       TransferSet& transfers)
    : handle_(handle), pipes_(pipes), name_(std::move(name)), transfers_(transfers), stream_(pipes.inPacketSize)
{
}

UsbSession::~UsbSession()
{
    if (claimed_)
        libusb_release_interface(handle_, pipes_.interfaceNumber); // fails harmlessly on a device that left
    libusb_close(handle_);
}

void UsbSession::setPipeOpen(Pipe pipe, bool open)
{
    pipeOpen_[static_cast<int>(pipe)] = open;
    if (pipe == Pipe::in && !open)
        stream_.clear();
}

bool UsbSession::submit(std::unique_ptr<LibusbTransfer> transfer, const std::shared_ptr<emu::Transfer>& request,
                        LibusbTransfer::Done done)
{
    transfer->tag = request.get();
    transfer->device = name_;
    ++inFlight_;
    const int result = transfers_.submit(std::move(transfer), [this, done = std::move(done)](const LibusbTransfer& t) {
        --inFlight_;
        done(t);
    });
    if (result == LIBUSB_SUCCESS)
        return true;
    --inFlight_;
    if (request->isControl())
        request->completeControl(win32ErrorOfResult(result));
    else
        request->fail(win32ErrorOfResult(result));
    return false;
}

void UsbSession::clearHaltIfAsked(Pipe pipe)
{
    bool& halted = halted_[static_cast<int>(pipe)];
    if (!halted || !resetOnPipe_)
        return;
    // With reset-on-pipe on, the driver clears a halted pipe before using it again.
    // A short standard request, not a wait for the probe.
    libusb_clear_halt(handle_, pipe == Pipe::in ? pipes_.inEndpoint : pipes_.outEndpoint);
    halted = false;
}

void UsbSession::serveFromStream(const std::shared_ptr<emu::Transfer>& request)
{
    const std::vector<std::uint8_t> bytes = stream_.take(request->length());
    request->completeRead(bytes.data(), bytes.size());
}

void UsbSession::read(const std::shared_ptr<emu::Transfer>& request)
{
    const std::size_t ask = stream_.fetchFor(request->length());
    if (ask == 0) {
        serveFromStream(request);
        return;
    }
    clearHaltIfAsked(Pipe::in);
    submit(LibusbTransfer::bulkIn(handle_, pipes_.inEndpoint, ask), request,
           [this, request](const LibusbTransfer& done) { finishRead(done, request); });
}

void UsbSession::finishRead(const LibusbTransfer& done, const std::shared_ptr<emu::Transfer>& request)
{
    const libusb_transfer_status status = done.status();
    if (status == LIBUSB_TRANSFER_OVERFLOW) {
        // Babble: the bytes are not a reply anyone can trust.
        request->fail(win32Error(status));
        return;
    }
    stream_.arrived(done.moved());
    if (status == LIBUSB_TRANSFER_STALL)
        halted_[static_cast<int>(Pipe::in)] = true;
    if (status == LIBUSB_TRANSFER_COMPLETED)
        serveFromStream(request);
    else
        request->fail(win32Error(status));
}

void UsbSession::write(const std::shared_ptr<emu::Transfer>& request)
{
    clearHaltIfAsked(Pipe::out);
    submit(LibusbTransfer::bulkOut(handle_, pipes_.outEndpoint, request->data()), request,
           [this, request](const LibusbTransfer& done) {
               const std::size_t sent = static_cast<std::size_t>(std::max(done.actual(), 0));
               if (done.status() == LIBUSB_TRANSFER_STALL)
                   halted_[static_cast<int>(Pipe::out)] = true;
               if (done.status() == LIBUSB_TRANSFER_COMPLETED)
                   request->completeWrite(sent);
               else
                   request->fail(win32Error(done.status()), sent);
           });
}

void UsbSession::control(const std::shared_ptr<emu::Transfer>& request)
{
    const std::vector<std::uint8_t>& in = request->input();
    if (request->controlCode() == driverControlResetOnPipe) {
        if (in.empty()) {
            request->completeControl(ERROR_INVALID_PARAMETER);
            return;
        }
        resetOnPipe_ = in[0] != 0;
        request->completeControl(ERROR_SUCCESS);
        return;
    }
    if (request->controlCode() != driverControlVendorRequest) {
        request->completeControl(ERROR_INVALID_FUNCTION);
        return;
    }
    // Four words: 0 (a request to the device), request, value, index.
    if (in.size() < 16 || le32(in, 0) != 0 || le32(in, 4) > 0xFF || le32(in, 8) > 0xFFFF || le32(in, 12) > 0xFFFF) {
        request->completeControl(ERROR_INVALID_PARAMETER);
        return;
    }
    submit(LibusbTransfer::control(handle_, vendorRequestType, static_cast<std::uint8_t>(le32(in, 4)),
                                   static_cast<std::uint16_t>(le32(in, 8)), static_cast<std::uint16_t>(le32(in, 12)),
                                   0, {}, vendorRequestTimeoutMs),
           request, [request](const LibusbTransfer& done) { request->completeControl(win32Error(done.status())); });
}

void UsbSession::cancel(const std::shared_ptr<emu::Transfer>& request)
{
    transfers_.cancel(request.get());
}

UsbPipeFile::UsbPipeFile(UsbSession& session, Pipe pipe, std::function<void()> closed)
    : session_(session), pipe_(pipe), closed_(std::move(closed))
{
}

void UsbPipeFile::submit(std::shared_ptr<emu::Transfer> transfer)
{
    if (transfer->isRead() != (pipe_ == Pipe::in)) {
        transfer->fail(ERROR_INVALID_FUNCTION);
        return;
    }
    if (pipe_ == Pipe::in)
        session_.read(transfer);
    else
        session_.write(transfer);
}

void UsbPipeFile::control(std::shared_ptr<emu::Transfer> transfer)
{
    session_.control(transfer);
}

void UsbPipeFile::cancel(const std::shared_ptr<emu::Transfer>& transfer)
{
    session_.cancel(transfer);
}

void UsbPipeFile::close()
{
    session_.setPipeOpen(pipe_, false);
    if (closed_)
        closed_();
}

} // namespace usbhost
