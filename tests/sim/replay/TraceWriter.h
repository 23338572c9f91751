// Traces written line by line in a test, as the libusb provider writes them, and read
// back as the probes they recorded.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/replay/RecordedProbe.h"
#include "trace/UsbTraceFormat.h"

namespace replaytest {

using Bytes = std::vector<std::uint8_t>;

// The two commands differ only in their first byte, and the two replies only in their last.
const Bytes getInfo = {0x08, 0x51, 0x56, 0x4C, 0x44};
const Bytes connect = {0x01, 0x51, 0x56, 0x4C, 0x44};
const Bytes ready = {0xFE, 0x01};
const Bytes busy = {0xFE, 0xFF};
// A probe's descriptors: one vendor-specific interface with bulk IN 0x81 and OUT 0x02.
const Bytes descriptors = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x7c, 0x3a, 0x10, 0x00, 0x04, 0x01, 1, 2, 3, 1,
                           0x09, 0x02, 0x20, 0x00, 1, 1, 0, 0x80, 0x32, 0x09, 0x04, 0, 0, 2, 0xFF, 0, 0, 0,
                           0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0};

// Writes a trace line by line, as the provider does, with the trace's own clock.
class TraceWriter {
public:
    // Also makes this the device that later transfers and departures are written for, so it has to
    // come before them. A null serial leaves the record without one.
    TraceWriter& arrive(const std::string& device, std::uint16_t productId = 16, const char* serial = "0412ABCD")
    {
        usbtrace::Device d;
        d.timeMs = now_;
        d.device = device_ = device;
        d.vendorId = 0x3A7C;
        d.productId = productId;
        if (serial)
            d.serial = serial;
        d.portPath = "1";
        d.descriptors = descriptors;
        return add(d);
    }
    // Moves the clock on first, so the gap lies between the last record and the departure. An
    // arrive() right after it has the same time.
    TraceWriter& left(double afterMs = 0)
    {
        now_ += afterMs;
        usbtrace::Device d;
        d.timeMs = now_;
        d.device = device_;
        d.event = usbtrace::Device::Event::left;
        return add(d);
    }
    // Only a completed write keeps its bytes and sets `actual`; any other result records just the
    // length that was asked for.
    TraceWriter& out(const Bytes& bytes, const char* result = "completed", double durationMs = 2)
    {
        usbtrace::Transfer t = transfer(false, 0x02, static_cast<int>(bytes.size()), result, durationMs);
        if (t.result == "completed") {
            t.bytes = bytes;
            t.actual = t.length;
        }
        return add(t);
    }
    // Unlike out(), keeps the bytes whatever the result, so a cancelled read can show what had
    // arrived. `length` is what was asked for, not what came.
    TraceWriter& in(const Bytes& bytes, int length = 64, const char* result = "completed", double durationMs = 5)
    {
        usbtrace::Transfer t = transfer(true, 0x81, length, result, durationMs);
        t.bytes = bytes;
        t.actual = static_cast<int>(bytes.size());
        return add(t);
    }
    // The top bit of the first setup byte gives the direction: 0xC0 is IN, 0x40 is OUT.
    TraceWriter& control(std::array<std::uint8_t, 8> setup, double durationMs = 1)
    {
        usbtrace::Transfer t = transfer((setup[0] & 0x80) != 0, 0, 0, "completed", durationMs);
        t.control = true;
        t.setup = setup;
        return add(t);
    }
    TraceWriter& wait(double msMore)
    {
        now_ += msMore;
        return *this;
    }
    const std::string& text() const { return text_; }
    // Gives the first probe only. Appearances under one serial are one probe, so a trace that
    // leaves and comes back still fits.
    sim::replay::RecordedProbe probe() const
    {
        std::string error;
        const auto trace = usbtrace::parseTrace(text_, error);
        EXPECT_TRUE(trace) << error;
        auto probes = sim::replay::recordedProbes(*trace, nullptr, error);
        EXPECT_TRUE(probes) << error;
        return probes ? probes->front() : sim::replay::RecordedProbe{};
    }

private:
    // Advances the clock before stamping, so `timeMs` is when the transfer ended. After an arrival
    // at 0, a 2 ms write and a 5 ms read are stamped 2 and 7.
    usbtrace::Transfer transfer(bool in, std::uint8_t endpoint, int length, const char* result, double durationMs)
    {
        now_ += durationMs;
        usbtrace::Transfer t;
        t.timeMs = now_;
        t.durationMs = durationMs;
        t.device = device_;
        t.in = in;
        t.endpoint = endpoint;
        t.length = length;
        t.result = result;
        return t;
    }
    TraceWriter& add(const usbtrace::Record& record)
    {
        text_ += usbtrace::encode(record) + "\n";
        return *this;
    }

    std::string text_ = usbtrace::encode(usbtrace::Header{2, "quorvane-probes", "1.0.0"}) + "\n";
    std::string device_;
    double now_ = 0;
};

} // namespace replaytest
