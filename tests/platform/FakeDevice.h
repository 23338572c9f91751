// A scripted device provider for the facade's own tests: one path, a device file
// whose transfers wait until the test completes them, and recorded cancels.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/emulated/DeviceProvider.h"

namespace platformtest {

struct FakeDeviceState {
    std::deque<std::shared_ptr<emu::Transfer>> pending;
    std::vector<std::uint8_t> readyBytes; // reads complete at once from these
    int cancels = 0;
    int closes = 0;
    DWORD controlResult = ERROR_SUCCESS;
    std::vector<DWORD> controls;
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
    void cancelled(const emu::Transfer&) override { ++state_->cancels; }
    DWORD ioControl(DWORD code, const void*, DWORD, void*, DWORD, DWORD& returned) override
    {
        state_->controls.push_back(code);
        returned = 3;
        return state_->controlResult;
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
