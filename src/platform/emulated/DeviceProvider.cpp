// Device transfers and the installed device provider.
#include "platform/emulated/DeviceProvider.h"

#include <algorithm>

namespace emu {

namespace {
DeviceProvider* installedProvider = nullptr;
}

Transfer::Transfer(Direction direction, std::size_t length, const std::uint8_t* writeData)
    : direction_(direction), length_(length)
{
    if (direction == Direction::write && writeData && length > 0)
        data_.assign(writeData, writeData + length);
}

void Transfer::completeRead(const std::uint8_t* bytes, std::size_t count)
{
    if (finished_)
        return;
    count = std::min(count, length_);
    data_.assign(bytes, bytes + count);
    finish(ERROR_SUCCESS, count);
}

void Transfer::completeWrite(std::size_t accepted)
{
    finish(ERROR_SUCCESS, std::min(accepted, length_));
}

void Transfer::fail(DWORD error, std::size_t moved)
{
    if (finished_)
        return;
    if (isRead())
        data_.resize(std::min(moved, data_.size()));
    finish(error, isRead() ? data_.size() : std::min(moved, length_));
}

void Transfer::finish(DWORD error, std::size_t count)
{
    if (finished_)
        return;
    finished_ = true;
    error_ = error;
    transferred_ = count;
    // Take the handler out: it runs once, and it must not keep the caller's state alive.
    CompletionHandler handler = std::move(onComplete_);
    onComplete_ = nullptr;
    if (handler)
        handler(*this);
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
