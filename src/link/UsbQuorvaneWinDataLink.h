// Data link over the maker's USB kernel driver: one pipe per direction, each
// transfer a bounded overlapped request.
#pragma once

#include <memory>
#include <string>

#include "link/UsbQuorvaneDataLink.h"

struct PipeHandles;
struct UsbDeviceInfo;

class UsbQuorvaneWinDataLink : public UsbQuorvaneDataLink {
public:
    // Opens both pipes and their events, or throws HException and leaves nothing open.
    explicit UsbQuorvaneWinDataLink(const UsbDeviceInfo& device);
    ~UsbQuorvaneWinDataLink() override;

    // Loop until length bytes have moved, in requests of at most 65536 bytes.
    int read(void* buffer, int length) override;
    int write(const void* buffer, int length) override;
    // One request; -1 on any failure.
    int readRaw(void* buffer, int length) override;
    int writeRaw(const void* buffer, int length) override;
    void reset() override {}

private:
    std::string path;
    std::unique_ptr<PipeHandles> pipes;
};
