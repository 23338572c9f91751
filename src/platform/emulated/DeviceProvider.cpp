// Device transfers, the default device-file hooks and the installed device provider.
#include "platform/emulated/DeviceProvider.h"

#include <algorithm>
#include <cstdio>

#include "platform/emulated/Clock.h"

namespace emu {

namespace {
// Null until a provider is installed, and not owned: whoever installs one keeps it alive for as
// long as it is set here.
DeviceProvider* installedProvider = nullptr;
}

Transfer::Transfer(Direction direction, std::size_t length, const std::uint8_t* writeData)
    : direction_(direction), length_(length)
{
    if (direction == Direction::write && writeData && length > 0)
        data_.assign(writeData, writeData + length);
}

std::shared_ptr<Transfer> Transfer::makeControl(DWORD code, const void* input, std::size_t inputSize,
                                                std::size_t outputSize)
{
    // The output room becomes length_, which later caps what completeControl stores; data_ stays
    // empty until then.
    auto transfer = std::make_shared<Transfer>(Direction::control, outputSize, nullptr);
    transfer->controlCode_ = code;
    if (input && inputSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(input);
        transfer->input_.assign(bytes, bytes + inputSize);
    }
    return transfer;
}

void Transfer::completeRead(const std::uint8_t* bytes, std::size_t count)
{
    // Checked here as well as in finish(), because a late completion would otherwise overwrite the
    // bytes already reported.
    if (finished_)
        return;
    // With 64 bytes asked for and 100 delivered, 64 are kept and reported.
    count = std::min(count, length_);
    data_.assign(bytes, bytes + count);
    finish(ERROR_SUCCESS, count);
}

void Transfer::completeWrite(std::size_t accepted)
{
    // Needs no check of its own: data_ is untouched and finish() ignores a repeat.
    finish(ERROR_SUCCESS, std::min(accepted, length_));
}

void Transfer::completeControl(DWORD error, const std::uint8_t* output, std::size_t count)
{
    if (finished_)
        return;
    // Without an output buffer the count drops to 0, so the null pointer is never read.
    count = output ? std::min(count, length_) : 0;
    data_.assign(output, output + count);
    finish(error, count);
}

void Transfer::fail(DWORD error, std::size_t moved)
{
    if (finished_)
        return;
    if (direction_ == Direction::write) {
        // data_ holds the bytes offered, not those taken, so the count is capped by length_
        // instead.
        finish(error, std::min(moved, length_));
        return;
    }
    // A read or control that failed never received bytes beyond those it was told of.
    data_.resize(std::min(moved, data_.size()));
    finish(error, data_.size());
}

void Transfer::finish(DWORD error, std::size_t count)
{
    if (finished_)
        return;
    // Set with the results before the handler runs, so the handler sees a finished transfer and
    // completing it again from there does nothing.
    finished_ = true;
    error_ = error;
    transferred_ = count;
    // Take the handler out: it runs once, and it must not keep the caller's state alive.
    CompletionHandler handler = std::move(onComplete_);
    onComplete_ = nullptr;
    if (handler)
        handler(*this);
}

void DeviceFile::control(std::shared_ptr<Transfer> transfer)
{
    transfer->completeControl(ERROR_INVALID_FUNCTION);
}

void DeviceFile::cancel(const std::shared_ptr<Transfer>& transfer)
{
    // Even with no delay the abort waits for the clock to run its events, so cancel() returns with
    // the transfer still active. The captured pointer keeps the transfer alive after this file is
    // gone; if the device finishes first, fail() does nothing.
    Clock::instance().scheduleAfter(0, [transfer] { transfer->fail(ERROR_OPERATION_ABORTED); });
}

std::string guidText(const GUID& guid)
{
    // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) plus the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

DeviceProvider* setDeviceProvider(DeviceProvider* provider)
{
    DeviceProvider* previous = installedProvider;
    installedProvider = provider;
    return previous;
}

DeviceProvider* deviceProvider()
{
    return installedProvider;
}

} // namespace emu
