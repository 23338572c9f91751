// What serves the device layer's platform calls, chosen once at a program's start in
// this one place for every program, and owned by its main() for the program's life.
#pragma once

#include <functional>
#include <memory>
#include <string>

// On Windows the system serves them and this holds nothing. Elsewhere: the simulated
// probes of the bench file that the environment variable QUORVANE_SIM names, or,
// when it is unset, the USB devices attached to this computer through libusb-1.0.
// Problems (a bench file that cannot be read, libusb that cannot start) go to stderr
// after programName; nothing is said about which is in use otherwise.
//
// Everything process-wide that the device layer needs at its end (the bench with its
// saved flash, the simulated bus and its probes, the libusb context) belongs to this
// object and ends with it, in one order: the handles still open are closed while their
// devices exist, the provider is taken away, the bench and then its probes end, the
// clock forgets what was scheduled, and libusb ends last. Nothing of it is left for the
// exit handlers, so hold it in main() for as long as the device layer is used:
//
//     int main(int argc, char** argv) { DeviceBackend backend("quorvane-probes"); ... }
class DeviceBackend {
public:
    // What a simulated bench says (its file's problems, its replays' lines) goes to
    // benchReport instead when one is given: a program whose stderr nobody reads (a
    // parallel run's worker) passes it on its own way.
    using Reporter = std::function<void(const std::string& line)>;
    explicit DeviceBackend(const char* programName, Reporter benchReport = {});
    ~DeviceBackend();
    DeviceBackend(const DeviceBackend&) = delete;
    DeviceBackend& operator=(const DeviceBackend&) = delete;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};
