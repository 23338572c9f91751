// Real USB devices behind the emulated Win32 calls, through libusb-1.0: the SetupAPI
// walk lists what is attached, CreateFileA of a device path's "PIPE00"/"PIPE01"
// opens its driver pipes, and the emulation's waits run libusb's event handling.
//
// What it lists (device paths in Windows' form; see UsbNames.h and UsbDescription.h):
// - the generic USB device class (kind 0): every attached device. One of the maker's
//   vendor id gets the instance id USB\VID_xxxx&PID_xxxx\SERIAL from its serial
//   string, or a location-based last part when it has no usable serial, and
//   manufacturer and description from its strings. Any other device gets its ids
//   and a location-based last part and nothing more: the vendor id in libusb's
//   cached device descriptor decides before anything else, and nothing of another
//   maker's device is opened, read, traced or logged;
// - the maker's two classes (kinds 256 and 257): devices of the maker's vendor id
//   whose vendor-specific interface 2 (256) or 0 (257) has bulk IN and OUT endpoints.
// A probe's strings come from sysfs, where the kernel keeps what it read at
// enumeration: no request to the device, and no permission needed. Only a probe that
// announces a string sysfs lacks is opened for it, a bounded number of times (see
// identityOf). A device whose descriptor cannot be read is left out. Opening a probe's
// pipes without permission fails with ERROR_ACCESS_DENIED, for which advice() tells
// the user what to do; another maker's device cannot be opened at all.
#pragma once

#include <libusb.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/emulated/Clock.h"
#include "platform/emulated/DeviceProvider.h"
#include "platform/linux/LibusbTransfer.h"
#include "platform/linux/UsbDescription.h"
#include "platform/linux/UsbSession.h"
#include "platform/linux/UsbTrace.h"

namespace usbhost {

// What the rules read of a configuration as libusb parsed it off the device: the first
// alternate setting of each interface and its endpoints. No libusb call, so a harness
// can hand it any configuration libusb could produce.
std::vector<InterfaceSummary> summariseConfiguration(const libusb_config_descriptor& config);

class LibusbProvider : public emu::DeviceProvider {
public:
    // Starts libusb-1.0 (and the trace, when QUORVANE_USB_TRACE asks for one). When
    // libusb cannot start, nothing is listed and startError() says why.
    LibusbProvider();
    // Cancels what is in flight, waits for libusb to report it, releases and closes
    // every device, and ends libusb.
    ~LibusbProvider() override;
    LibusbProvider(const LibusbProvider&) = delete;
    LibusbProvider& operator=(const LibusbProvider&) = delete;

    const std::string& startError() const { return startError_; }

    // The clock's event handler (emu::Clock::setEventHandler): libusb's event
    // handling until a transfer finishes or the deadline passes; a plain sleep when
    // nothing is in flight.
    void handleEventsUntil(emu::Clock::Nanos deadline);

    // What is still held, for tests: transfers in flight and claimed interfaces.
    std::size_t transfersInFlight() const { return transfers_.size(); }
    std::size_t claimedInterfaces() const { return sessions_.size(); }

    // emu::DeviceProvider
    std::vector<emu::InterfaceRecord> interfaces(const GUID& classGuid) override;
    std::unique_ptr<emu::DeviceFile> open(const std::string& path, DWORD access, DWORD shareMode,
                                          DWORD& error) override;
    std::string location(const std::string& devicePath) override;
    std::string advice(DWORD error) override;
    // The computer's devices lock for the whole computer. Devices of a umockdev testbed
    // (tests, benchmarks) are that testbed's alone: its folder names the scope, so that
    // two testbeds serving the same serial numbers never lock each other.
    std::string lockScope() override;

    // How many listings try to complete a probe's strings that sysfs lacks before it is
    // listed with what it gave, until it comes back at a new address.
    static constexpr int identityAttempts = 3;
    // What a probe's string request may take before the attempt is given up.
    static constexpr unsigned stringTimeoutMs = 500;

private:
    // What a probe's strings say, as far as they could be had.
    struct Identity {
        std::optional<std::string> serial; // usable in an instance id (instanceSerial)
        std::optional<std::string> manufacturer;
        std::optional<std::string> product;
        // Every string the device descriptor announces was had: cached for as long as
        // the device stays. Otherwise another listing tries again, up to identityAttempts.
        bool complete = false;
        int attempts = 0;
        bool refused = false; // opening it failed for lack of permission: no use trying again
        bool announced = false; // the trace has its arrival
    };
    struct Present;
    class DeviceList;
    using Place = std::tuple<int, int, std::vector<std::uint8_t>>; // bus, address, ports

    const Identity& identityOf(const Present& device);
    // Fills in what sysfs has, then what the device's string descriptors give for the
    // rest; one attempt.
    void readIdentity(const Present& device, Identity& identity);
    void readStrings(const Present& device, const libusb_device_descriptor& descriptor, Identity& identity,
                     bool needManufacturer, bool needProduct, bool needSerial);
    std::optional<std::vector<std::uint8_t>> readDescriptor(libusb_device_handle* handle, const std::string& name,
                                                            std::uint8_t type, std::uint8_t index,
                                                            std::uint16_t language);
    std::optional<std::u16string> readString(libusb_device_handle* handle, const std::string& name,
                                             std::uint8_t index, std::uint16_t language);
    std::string instanceLastPart(const Present& device);
    // The trace's record of a probe the listing found: its identity and descriptors, once
    // per arrival; and of one that is no longer there.
    void announceArrival(const Present& device);
    void forgetDeparted(const DeviceList& list);
    void announceDeparture(const Place& place);
    const Present* find(const DeviceList& list, const std::string& devicePath);
    void collectSessions();

    std::unique_ptr<libusb_context, void (*)(libusb_context*)> context_;
    std::string startError_;
    std::unique_ptr<UsbTrace> trace_;
    TransferSet transfers_;
    PipeSessions sessions_;
    std::map<Place, Identity> identities_; // the maker's devices present, by where they are
    std::set<Place> listingsTried_;        // identities the current listing has tried to read
};

} // namespace usbhost
