// What the installation benchmark needs of whatever carries the emulation's calls to a
// probe: the simulated bus on the virtual clock, or another device provider. Each
// transport plugs its own probe; the installation steps above it are the same for all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class BenchTransport {
public:
    virtual ~BenchTransport() = default;

    // A heading for the report, e.g. "simulated probe, virtual clock".
    virtual std::string description() const = 0;
    // What deviceMs is, e.g. "simulated device time".
    virtual std::string deviceTimeName() const = 0;
    // What callsPerCommand counts below the Win32 calls, e.g. "pipe requests".
    virtual std::string callsName() const = 0;
    // Whether the device side runs in this process on threads of its own (a usbfs
    // server): then the process's CPU time holds the device's work too, and the host's
    // own cost is the calling thread's.
    virtual bool deviceInProcess() const = 0;

    // Plugs a probe of the variant with older firmware and makes it the one the
    // emulation's calls reach; enumeration lists it from now on. Throws HException.
    virtual void attach(std::uint16_t productId, const std::string& serial) = 0;
    // Called just before the installation starts: counters and device time from here.
    virtual void startCounting() = 0;
    // The time the probe itself took since startCounting, where the transport models it.
    virtual std::optional<double> deviceMs() const = 0;
    // Calls below the Win32 calls per loader command since startCounting.
    virtual double callsPerCommand() const = 0;
    // The probe's flash, to check that the installation wrote the image.
    virtual std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const = 0;
    // Closes what is still open, unplugs the probe and gives the emulation back.
    virtual void detach() = 0;
};
