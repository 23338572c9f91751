// Driver pipes over a claimed libusb interface: stream reads, writes, controls, cancels.
#include "platform/linux/UsbSession.h"

#include <algorithm>
#include <cctype>

#include "platform/QuorvaneDriver.h"
#include "platform/linux/LibusbErrors.h"

namespace usbhost {

namespace {

// Host to device, vendor request, to the device.
constexpr std::uint8_t vendorRequestType = 0x40;
// Ties the literal to libusb's own constants, so a mismatch stops the build.
static_assert(vendorRequestType == (static_cast<int>(LIBUSB_ENDPOINT_OUT) | static_cast<int>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                    static_cast<int>(LIBUSB_RECIPIENT_DEVICE)));

// Does no bounds check: the caller must make sure that four bytes exist from at onwards.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    // Each byte is widened before its shift, since a byte promoted to int could be shifted into
    // the sign bit. Bytes 10 00 00 00 give 16.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A real probe's port: its interface claimed through libusb, its transfers in the
// provider's set (and so in the trace).
class LibusbPort : public UsbPort {
public:
    // Takes over a handle that is already open. transfers is only borrowed and must outlive the
    // port.
    LibusbPort(libusb_device_handle* handle, std::string name, TransferSet& transfers)
        : handle_(handle), name_(std::move(name)), transfers_(transfers)
    {
    }
    ~LibusbPort() override
    {
        // The interface is released before the handle closes, and only if the claim succeeded;
        // after a failed claim there is just the handle to close.
        if (claimed_)
            libusb_release_interface(handle_, interface_); // fails harmlessly on a device that left
        libusb_close(handle_);
    }
    // A copy would release the interface and close the handle a second time.
    LibusbPort(const LibusbPort&) = delete;
    LibusbPort& operator=(const LibusbPort&) = delete;

    int claim(int interface)
    {
        // A kernel driver bound to the interface (a serial driver for the FTDI chip) is
        // detached while we hold it and bound again when we let go.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        const int claimed = libusb_claim_interface(handle_, interface);
        // claimed_ alone decides whether the destructor releases; interface_ means nothing while
        // it is false.
        claimed_ = claimed == LIBUSB_SUCCESS;
        interface_ = interface;
        return claimed;
    }

    int submit(UsbRequest request, const void* tag, Done done) override
    {
        std::unique_ptr<LibusbTransfer> transfer;
        // The setup packet is taken apart again into the numbers the transfer is made from, low
        // byte first: 34 12 in setup[2] and setup[3] is the value 0x1234.
        if (request.control)
            transfer = LibusbTransfer::control(handle_, request.setup[0], request.setup[1],
                                               static_cast<std::uint16_t>(request.setup[2] | request.setup[3] << 8),
                                               static_cast<std::uint16_t>(request.setup[4] | request.setup[5] << 8),
                                               static_cast<std::uint16_t>(request.setup[6] | request.setup[7] << 8),
                                               request.data, request.timeoutMs);
        else if (request.in)
            transfer = LibusbTransfer::bulkIn(handle_, request.endpoint, request.length);
        else
            transfer = LibusbTransfer::bulkOut(handle_, request.endpoint, std::move(request.data));
        // Tag and name must be set before the transfer is moved into the set. The tag is the
        // pointer that cancel later passes.
        transfer->tag = tag;
        transfer->device = name_;
        // Turns the finished libusb transfer into a UsbOutcome, so the session works the same over
        // any UsbPort.
        return transfers_.submit(std::move(transfer), [done = std::move(done)](const LibusbTransfer& finished) {
            done(UsbOutcome{finished.status(), finished.moved(), finished.actual()});
        });
    }

    void cancel(const void* tag) override { transfers_.cancel(tag); }
    void clearHalt(std::uint8_t endpoint) override { libusb_clear_halt(handle_, endpoint); }

private:
    // Owned: closed by the destructor.
    libusb_device_handle* handle_;
    std::string name_;
    TransferSet& transfers_;
    bool claimed_ = false;
    int interface_ = 0;
};

} // namespace

UsbRequest UsbRequest::bulkIn(std::uint8_t endpoint, std::size_t length)
{
    UsbRequest request;
    request.in = true;
    request.endpoint = endpoint;
    request.length = length;
    return request;
}

UsbRequest UsbRequest::bulkOut(std::uint8_t endpoint, std::vector<std::uint8_t> data)
{
    UsbRequest request;
    request.endpoint = endpoint;
    // Read before the move below, after which the size of data is no longer known.
    request.length = data.size();
    request.data = std::move(data);
    return request;
}

UsbRequest UsbRequest::controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                       std::uint16_t index, std::uint16_t length, unsigned timeoutMs)
{
    UsbRequest out;
    out.control = true;
    // The top bit of the request type is the direction: 0x40 is OUT, 0xC0 is IN.
    out.in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
    // USB sends 16-bit setup fields low byte first, so a value of 0x1234 is stored as 34 12.
    out.setup = {requestType,
                 request,
                 static_cast<std::uint8_t>(value & 0xFF),
                 static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(index & 0xFF),
                 static_cast<std::uint8_t>(index >> 8),
                 static_cast<std::uint8_t>(length & 0xFF),
                 static_cast<std::uint8_t>(length >> 8)};
    out.length = length;
    // An OUT request gets a zero-filled data stage of the announced length, which for length 0 is
    // empty.
    if (!out.in)
        out.data.assign(length, 0);
    out.timeoutMs = timeoutMs;
    return out;
}

std::unique_ptr<UsbSession> UsbSession::open(libusb_device* device, const DriverPipes& pipes, std::string name,
                                             TransferSet& transfers, DWORD& error)
{
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    // Without a handle there is nothing to close, so this path returns before a port exists.
    if (opened != LIBUSB_SUCCESS) {
        error = win32ErrorOfResult(opened);
        return nullptr;
    }
    // From here the port owns the handle and closes it on every path.
    auto port = std::make_unique<LibusbPort>(handle, std::move(name), transfers);
    const int claimed = port->claim(pipes.interfaceNumber);
    // Returning destroys the port, which closes the handle without releasing an interface it never
    // got.
    if (claimed != LIBUSB_SUCCESS) {
        error = win32ErrorOfResult(claimed);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return std::make_unique<UsbSession>(std::move(port), pipes);
}

// The stream is given the IN endpoint's packet size, because reads from the device are made in
// whole packets.
UsbSession::UsbSession(std::unique_ptr<UsbPort> port, const DriverPipes& pipes)
    : port_(std::move(port)), pipes_(pipes), stream_(pipes.inPacketSize)
{
}

UsbSession::~UsbSession() = default;

void UsbSession::setPipeOpen(Pipe pipe, bool open)
{
    pipeOpen_[static_cast<int>(pipe)] = open;
    // The session may live on through the other pipe or a pending transfer, and bytes buffered by
    // now must not reach the next client that opens PIPE00.
    if (pipe == Pipe::in && !open)
        stream_.clear();
}

bool UsbSession::submit(UsbRequest transfer, const std::shared_ptr<emu::Transfer>& request, UsbPort::Done done)
{
    // Counted before submission, so idle() stays false while the port holds a callback with a
    // plain pointer to this session. Either the callback or the failure path below takes the count
    // back, never both, as the port's contract promises.
    ++inFlight_;
    const int result =
        port_->submit(std::move(transfer), request.get(), [this, done = std::move(done)](const UsbOutcome& outcome) {
            // Lowered before done runs, so whatever done sets off already sees this transfer as
            // finished.
            --inFlight_;
            done(outcome);
        });
    if (result == LIBUSB_SUCCESS)
        return true;
    --inFlight_;
    // No callback will come after a refused submission, so the request is finished here, control
    // requests through their own completion call.
    if (request->isControl())
        request->completeControl(win32ErrorOfResult(result));
    else
        request->fail(win32ErrorOfResult(result));
    return false;
}

void UsbSession::clearHaltIfAsked(Pipe pipe)
{
    bool& halted = halted_[static_cast<int>(pipe)];
    // With reset-on-pipe off the halted mark is kept and the transfer is still tried; switching
    // the option on later makes the next use of the pipe clear the halt.
    if (!halted || !resetOnPipe_)
        return;
    // With reset-on-pipe on, the driver clears a halted pipe before using it again.
    // A short standard request, not a wait for the probe.
    port_->clearHalt(pipe == Pipe::in ? pipes_.inEndpoint : pipes_.outEndpoint);
    halted = false;
}

void UsbSession::serveFromStream(const std::shared_ptr<emu::Transfer>& request)
{
    // The stream may hold fewer bytes than the caller asked for; the request completes with the
    // number actually taken.
    const std::vector<std::uint8_t> bytes = stream_.take(request->length());
    request->completeRead(bytes.data(), bytes.size());
}

void UsbSession::read(const std::shared_ptr<emu::Transfer>& request)
{
    // Zero means the buffered bytes can answer the read, which then completes inside this call
    // without a transfer.
    const std::size_t ask = stream_.fetchFor(request->length());
    if (ask == 0) {
        serveFromStream(request);
        return;
    }
    clearHaltIfAsked(Pipe::in);
    // The callback's shared pointer keeps the request alive until the transfer finishes, so its
    // address stays valid as the tag.
    submit(UsbRequest::bulkIn(pipes_.inEndpoint, ask), request,
           [this, request](const UsbOutcome& done) { finishRead(done, request); });
}

void UsbSession::finishRead(const UsbOutcome& done, const std::shared_ptr<emu::Transfer>& request)
{
    const libusb_transfer_status status = done.status;
    if (status == LIBUSB_TRANSFER_OVERFLOW) {
        // Babble: the bytes are not a reply anyone can trust.
        request->fail(win32Error(status));
        return;
    }
    // Bytes are kept whatever the status, apart from overflow. If a read is cancelled after some
    // data came in, that request fails, but the next read finds the data in the stream.
    stream_.arrived(done.moved);
    // Only noted here; the halt is cleared by clearHaltIfAsked before the next read. The mark is
    // set before the request finishes, so a read issued in response already sees it.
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
    submit(UsbRequest::bulkOut(pipes_.outEndpoint, request->data()), request,
           [this, request](const UsbOutcome& done) {
               // actual is signed, and a negative value turned into size_t would become a huge
               // count, so it is raised to 0 first.
               const std::size_t sent = static_cast<std::size_t>(std::max(done.actual, 0));
               if (done.status == LIBUSB_TRANSFER_STALL)
                   halted_[static_cast<int>(Pipe::out)] = true;
               // A failed write still reports its progress: one cancelled after 512 of 2048 bytes
               // fails with 512 as the count sent.
               if (done.status == LIBUSB_TRANSFER_COMPLETED)
                   request->completeWrite(sent);
               else
                   request->fail(win32Error(done.status), sent);
           });
}

void UsbSession::control(const std::shared_ptr<emu::Transfer>& request)
{
    const std::vector<std::uint8_t>& in = request->input();
    // Changes only a flag of the session and completes at once, with no USB traffic. The first
    // input byte switches it: zero is off, anything else on.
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
        // The size test comes first, so le32 never reads past the input. The upper limits let the
        // casts below lose nothing: 8 bits for the request, 16 for value and index.
        request->completeControl(ERROR_INVALID_PARAMETER);
        return;
    }
    // Input words 0, 9, 16, 0 become the setup packet 40 09 10 00 00 00 00 00. The length is 0, so
    // there is no data stage.
    submit(UsbRequest::controlTransfer(vendorRequestType, static_cast<std::uint8_t>(le32(in, 4)),
                                       static_cast<std::uint16_t>(le32(in, 8)), static_cast<std::uint16_t>(le32(in, 12)),
                                       0, vendorRequestTimeoutMs),
           request, [request](const UsbOutcome& done) { request->completeControl(win32Error(done.status)); });
}

void UsbSession::cancel(const std::shared_ptr<emu::Transfer>& request)
{
    // The same pointer that submit passed as the tag. The request is not completed here; that
    // happens when its transfer's callback runs.
    port_->cancel(request.get());
}

UsbPipeFile::UsbPipeFile(UsbSession& session, Pipe pipe, std::function<void()> closed)
    : session_(session), pipe_(pipe), closed_(std::move(closed))
{
}

void UsbPipeFile::submit(std::shared_ptr<emu::Transfer> transfer)
{
    // Reads belong to PIPE00 and writes to PIPE01; the other two combinations fail without
    // reaching the session.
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
    // Accepted on either pipe. The settings belong to the shared session, so reset-on-pipe set
    // through one pipe holds for both.
    session_.control(transfer);
}

void UsbPipeFile::cancel(const std::shared_ptr<emu::Transfer>& transfer)
{
    session_.cancel(transfer);
}

void UsbPipeFile::close()
{
    // The pipe must be marked closed before closed_ runs, or the collection it starts would find
    // the session still in use. That collection may destroy the session, so session_ must not be
    // touched afterwards.
    session_.setPipeOpen(pipe_, false);
    // An empty callback is allowed, but calling an empty std::function would throw.
    if (closed_)
        closed_();
}

std::optional<Pipe> pipeNamed(std::string_view below)
{
    // parseDevicePath hands on this name in the caller's case, so a lowered copy is compared. The
    // match is exact: "PIPE0" and an empty name give nothing.
    std::string name(below);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "pipe00")
        return Pipe::in;
    if (name == "pipe01")
        return Pipe::out;
    return std::nullopt;
}

std::unique_ptr<emu::DeviceFile> PipeSessions::open(const Key& key, Pipe pipe, const Make& make, DWORD& error)
{
    // A session whose pipes closed while a transfer was pending outlives that close and is let go
    // here once idle. This comes before the lookup because erasing an entry would invalidate an
    // iterator to it.
    collect();
    auto found = sessions_.find(key);
    if (found == sessions_.end()) {
        std::unique_ptr<UsbSession> session = make(error);
        // Nothing is stored when make fails, so the next open tries again.
        if (!session)
            return nullptr;
        found = sessions_.emplace(key, std::move(session)).first;
    }
    // The map holds pointers, so this reference stays good while other sessions come and go.
    UsbSession& session = *found->second;
    if (session.pipeOpen(pipe)) {
        error = ERROR_BUSY; // the maker's driver serves one client per pipe
        return nullptr;
    }
    // Marked open before the file is handed out, so a collection from now on keeps the session.
    session.setPipeOpen(pipe, true);
    error = ERROR_SUCCESS;
    // The file's callback holds a plain pointer to this object, which must therefore outlive the
    // files it gives out.
    return std::make_unique<UsbPipeFile>(session, pipe, [this] { collect(); });
}

void PipeSessions::collect()
{
    // Erasing an entry destroys its session and with it the port. With both pipes closed but a
    // transfer in flight the session stays, because that transfer's callback still points to it.
    std::erase_if(sessions_, [](const auto& entry) { return entry.second->idle(); });
}

} // namespace usbhost
