// One measured installation of a variant's built-in image through a benchmark transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class BenchTransport;
class HDataLink;
struct CatalogueVariant;
struct UsbDeviceInfo;

// The serial number of the probe a transport attaches where any variant will do.
inline constexpr const char* benchProbeSerial = "04100001";

// What one piece of work cost the host.
struct HostCost {
    double wallMs = 0;
    double cpuMs = 0;       // the whole process (a provider's own threads included)
    double threadCpuMs = 0; // the thread that makes the Win32 calls
};

HostCost measureHostCost(const std::function<void()>& work);

// The attached probe of that serial number as enumeration lists it. Throws HException.
UsbDeviceInfo listedProbe(const std::string& serial);

// A link to the device with the installation's timeout, as the window opens it.
std::unique_ptr<HDataLink> openInstallationLink(const UsbDeviceInfo& device);

// What quorvane-probes install and the window do: open a link, read the installed
// firmware, then the installation sequence (connect with the reopen the variant needs,
// erase, write, verify, disconnect), and read the probe back over a new link.
void installBuiltInImage(const UsbDeviceInfo& device);

struct InstallationRun {
    HostCost cost;
    std::optional<double> deviceMs;
    double callsPerCommand = 0;
};

// Attaches a probe of the variant, with its serial number, through the transport, finds
// it by enumeration as the window does, installs, checks the probe's flash and detaches.
// Throws HException.
InstallationRun runInstallation(BenchTransport& transport, const CatalogueVariant& variant);
