// Abstract byte stream: the root of every data link.
#pragma once

class HIOInterface {
public:
    HIOInterface() = default;
    HIOInterface(const HIOInterface&) = delete;
    HIOInterface& operator=(const HIOInterface&) = delete;
    virtual ~HIOInterface() = default;

    // Bytes placed at the start of buffer, never more than length.
    virtual int read(void* buffer, int length) = 0;
    // Bytes sent.
    virtual int write(const void* buffer, int length) = 0;
};
