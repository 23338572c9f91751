// A scripted device provider for the facade's own tests: one path, a device file
// whose transfers wait until the test completes them, and recorded cancels and controls.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"

namespace platformtest {

struct FakeDeviceState {
    std::deque<std::shared_ptr<emu::Transfer>> pending;
    std::vector<std::uint8_t> readyBytes; // reads complete at once from these
    int cancels = 0;
    bool ignoreCancels = false; // a device that never gives a cancelled transfer back
    std::int64_t cancelLatencyMs = 1;
    int closes = 0;
    DWORD controlResult = ERROR_SUCCESS;
    std::vector<DWORD> controls;
    bool controlsPend = false; // controls wait in `pending` like transfers
};

class FakeFile : public emu::DeviceFile {
public:
    explicit FakeFile(std::shared_ptr<FakeDeviceState> state) : state_(std::move(state)) {}
    void submit(std::shared_ptr<emu::Transfer> transfer) override
    {
        if (transfer->isRead() && !state_->readyBytes.empty()) {
            transfer->completeRead(state_->readyBytes.data(), state_->readyBytes.size());
            state_->readyBytes.clear();
            return;
        }
        state_->pending.push_back(std::move(transfer));
    }
    void cancel(const std::shared_ptr<emu::Transfer>& transfer) override
    {
        ++state_->cancels;
        if (!state_->ignoreCancels)
            emu::Clock::instance().scheduleAfter(state_->cancelLatencyMs * emu::Clock::nanosPerMilli,
                                                 [transfer] { transfer->fail(ERROR_OPERATION_ABORTED); });
    }
    void control(std::shared_ptr<emu::Transfer> transfer) override
    {
        state_->controls.push_back(transfer->controlCode());
        if (state_->controlsPend) {
            state_->pending.push_back(std::move(transfer));
            return;
        }
        const std::uint8_t output[3] = {1, 2, 3};
        transfer->completeControl(state_->controlResult, output, sizeof output);
    }
    void close() override { ++state_->closes; }

private:
    std::shared_ptr<FakeDeviceState> state_;
};

class FakeProvider : public emu::DeviceProvider {
public:
    std::vector<emu::InterfaceRecord> records;
    std::shared_ptr<FakeDeviceState> device = std::make_shared<FakeDeviceState>();
    std::string path = "\\\\?\\fake#device";

    std::vector<emu::InterfaceRecord> interfaces(const GUID&) override { return records; }
    std::unique_ptr<emu::DeviceFile> open(const std::string& name, DWORD, DWORD, DWORD& error) override
    {
        if (name != path) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return std::make_unique<FakeFile>(device);
    }
};

} // namespace platformtest
