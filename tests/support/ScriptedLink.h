// A link for protocol tests: queued replies, recorded writes and purges, and
// short reads or writes on request.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/UsbQuorvaneDataLink.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

class ScriptedLink : public UsbQuorvaneDataLink {
public:
    // What happened on the link, in order: "write:<n>", "read:<n>", "purge".
    std::vector<std::string> events;
    std::vector<Bytes> writes;
    // Replies handed out by read; each read takes from the front of the stream.
    std::deque<std::uint8_t> pending;
    // When set, write reports this many bytes sent instead of all.
    int shortWrite = -1;
    // Runs at every purge, after it is recorded (it may throw, as a link's purge can).
    std::function<void()> onPurge;
    int* destroyed = nullptr;

    ~ScriptedLink() override
    {
        if (destroyed)
            ++*destroyed;
    }

    void queue(const Bytes& reply) { pending.insert(pending.end(), reply.begin(), reply.end()); }

    int read(void* buffer, int length) override
    {
        events.push_back("read:" + std::to_string(length));
        int n = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (n < length && !pending.empty()) {
            out[n++] = pending.front();
            pending.pop_front();
        }
        return n;
    }

    int write(const void* buffer, int length) override
    {
        events.push_back("write:" + std::to_string(length));
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        writes.emplace_back(in, in + length);
        return shortWrite >= 0 ? shortWrite : length;
    }

    void purge() override
    {
        events.push_back("purge");
        if (onPurge)
            onPurge();
    }

    int readRaw(void* buffer, int length) override
    {
        events.push_back("readRaw:" + std::to_string(length));
        return read(buffer, length);
    }

    int writeRaw(const void* buffer, int length) override
    {
        events.push_back("writeRaw:" + std::to_string(length));
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        writes.emplace_back(in, in + length);
        return length;
    }

    void reset() override { events.push_back("reset"); }
};

} // namespace testsupport
