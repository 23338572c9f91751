// libusb transfers in flight, their completion and their trace lines.
#include "platform/linux/LibusbTransfer.h"

#include <algorithm>
#include <new>

#include "platform/linux/LibusbErrors.h"

namespace usbhost {

namespace {
// Builds bulk and control transfers for libusb, submits them and hands each completion back to
// whoever asked. A factory fills a transfer whose user_data is the object itself;
// TransferSet::submit stores the set and the done callback in it and keeps it in inFlight_ under
// its address. When libusb's event handling reports the end, the static callback finds the object
// through user_data and passes it to its set, which traces it, takes it out of the map and runs
// done. Cancelling only asks for that same path, so events must still be handled afterwards.
constexpr std::size_t setupSize = LIBUSB_CONTROL_SETUP_SIZE;
}

// Zero isochronous packets: bulk and control transfers use none.
LibusbTransfer::LibusbTransfer(std::size_t bufferSize) : raw_(libusb_alloc_transfer(0)), buffer_(bufferSize)
{
    if (raw_ == nullptr)
        throw std::bad_alloc();
}

LibusbTransfer::~LibusbTransfer()
{
    libusb_free_transfer(raw_);
}

std::unique_ptr<LibusbTransfer> LibusbTransfer::bulkIn(libusb_device_handle* handle, std::uint8_t endpoint,
                                                       std::size_t length)
{
    std::unique_ptr<LibusbTransfer> transfer(new LibusbTransfer(length));
    libusb_fill_bulk_transfer(transfer->raw_, handle, endpoint, transfer->buffer_.data(), static_cast<int>(length),
                              &LibusbTransfer::finished, transfer.get(), 0);
    return transfer;
}

std::unique_ptr<LibusbTransfer> LibusbTransfer::bulkOut(libusb_device_handle* handle, std::uint8_t endpoint,
                                                        std::vector<std::uint8_t> data)
{
    std::unique_ptr<LibusbTransfer> transfer(new LibusbTransfer(0));
    // Moved in before data() is taken below, because libusb keeps that pointer until the transfer
    // ends.
    transfer->buffer_ = std::move(data);
    libusb_fill_bulk_transfer(transfer->raw_, handle, endpoint, transfer->buffer_.data(),
                              static_cast<int>(transfer->buffer_.size()), &LibusbTransfer::finished, transfer.get(), 0);
    return transfer;
}

std::unique_ptr<LibusbTransfer> LibusbTransfer::control(libusb_device_handle* handle, std::uint8_t requestType,
                                                        std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                        std::uint16_t length, const std::vector<std::uint8_t>& outData,
                                                        unsigned timeoutMs)
{
    // One buffer holds the setup packet and then the data stage: a length of 64 makes 72 bytes,
    // the first 8 being setup.
    std::unique_ptr<LibusbTransfer> transfer(new LibusbTransfer(setupSize + length));
    libusb_fill_control_setup(transfer->buffer_.data(), requestType, request, value, index, length);
    // Bytes beyond length are dropped; if outData is shorter, the rest of the data stage stays
    // zero.
    if ((requestType & LIBUSB_ENDPOINT_IN) == 0)
        std::copy_n(outData.begin(), std::min<std::size_t>(outData.size(), length), transfer->buffer_.begin() + setupSize);
    libusb_fill_control_transfer(transfer->raw_, handle, transfer->buffer_.data(), &LibusbTransfer::finished,
                                 transfer.get(), timeoutMs);
    return transfer;
}

bool LibusbTransfer::isControl() const
{
    return raw_->type == LIBUSB_TRANSFER_TYPE_CONTROL;
}

bool LibusbTransfer::isIn() const
{
    // A control transfer carries its direction in the first setup byte, not in the endpoint
    // number.
    const std::uint8_t direction = isControl() ? buffer_[0] : raw_->endpoint;
    return (direction & LIBUSB_ENDPOINT_IN) != 0;
}

int LibusbTransfer::length() const
{
    // libusb counts the setup packet in a control transfer's length but not in actual_length, so
    // it comes off here: 72 becomes 64.
    return isControl() ? raw_->length - static_cast<int>(setupSize) : raw_->length;
}

const std::uint8_t* LibusbTransfer::data() const
{
    return buffer_.data() + (isControl() ? setupSize : 0);
}

std::vector<std::uint8_t> LibusbTransfer::moved() const
{
    const int count = std::clamp(actual(), 0, length());
    return std::vector<std::uint8_t>(data(), data() + count);
}

void LIBUSB_CALL LibusbTransfer::finished(libusb_transfer* raw)
{
    auto* transfer = static_cast<LibusbTransfer*>(raw->user_data);
    transfer->owner_->finished(*transfer);
}

int TransferSet::submit(std::unique_ptr<LibusbTransfer> transfer, LibusbTransfer::Done done)
{
    // Both are set before submission, since the completion callback relies on them.
    transfer->owner_ = this;
    transfer->done_ = std::move(done);
    if (trace_)
        transfer->submittedMs_ = trace_->nowMs();
    const int result = libusb_submit_transfer(transfer->raw_);
    if (result != LIBUSB_SUCCESS) {
        trace(*transfer, std::string("not submitted: ") + libusb_error_name(result));
        return result;
    }
    // Taken before the move below, which leaves transfer null.
    const LibusbTransfer* key = transfer.get();
    inFlight_.emplace(key, std::move(transfer));
    return result;
}

void TransferSet::cancel(const void* tag)
{
    // Nothing is erased here: each entry stays in the map until its completion is reported.
    for (auto& [key, transfer] : inFlight_)
        if (tag == nullptr || transfer->tag == tag)
            libusb_cancel_transfer(transfer->raw_); // NOT_FOUND: finishing already; done follows
}

void TransferSet::abandon()
{
    // Releasing first leaves only null pointers for clear() to destroy.
    for (auto& entry : inFlight_)
        static_cast<void>(entry.second.release());
    inFlight_.clear();
}

void TransferSet::finished(LibusbTransfer& transfer)
{
    trace(transfer, statusName(transfer.status()));
    // Out of the set first: done may submit the next transfer, or look at the set.
    auto node = inFlight_.extract(&transfer);
    // Declared after node and so destroyed before it: what done captured goes while the transfer
    // still exists.
    LibusbTransfer::Done done = std::move(transfer.done_);
    if (done)
        done(transfer);
    // node goes here, freeing the libusb transfer and its buffer (allowed in its callback).
}

void TransferSet::trace(const LibusbTransfer& transfer, const std::string& result)
{
    if (!trace_)
        return;
    TraceEntry entry;
    entry.timeMs = trace_->nowMs();
    // submit() stamps the start only when there is a trace, the same condition under which it is
    // read here.
    entry.durationMs = entry.timeMs - transfer.submittedMs_;
    entry.device = transfer.device;
    entry.control = transfer.isControl();
    entry.in = transfer.isIn();
    entry.endpoint = transfer.raw_->endpoint;
    if (entry.control)
        std::copy_n(transfer.buffer_.begin(), setupSize, entry.setup.begin());
    entry.length = transfer.length();
    entry.result = result;
    entry.actual = transfer.actual();
    entry.bytes = transfer.moved();
    trace_->write(usbtrace::Record(std::move(entry)));
}

} // namespace usbhost
