// The libusb link: device search, configuration and bulk transfers.
#include "link/UsbQuorvaneLibusbDataLink.h"

#include <cstring>
#include <string>

#include "link/HException.h"
#include "link/LibusbBinding.h"
#include "platform/libusb0.h"

using namespace libusb0;

namespace {

// Finds a probe on libusb's bus lists, sets it up and talks to it in blocking bulk transfers. The
// constructor binds the library before searching, because the search already calls the forwarders.
// The search returns a heap-allocated state block that the link then owns: transfers take the
// device handle from it, and the destructor uses it to undo the set-up. The throwing read and
// write are thin layers over the raw ones, which hand libusb's negative results straight back.
const char* const cannotInitialise = "Cannot initialise LibUSB, check that it has been installed.";

// The first alternate setting of an interface, if the interface lists one.
const usb_interface_descriptor* firstAltSetting(const usb_interface& iface)
{
    return iface.altsetting && iface.num_altsetting > 0 ? iface.altsetting : nullptr;
}

// First IN and first OUT endpoint of a setting replace the defaults where present.
void takeEndpoints(const usb_interface_descriptor& setting, LibusbState& state)
{
    // Without an endpoint list the defaults already in state stay in force.
    if (!setting.endpoint)
        return;
    bool inFound = false;
    bool outFound = false;
    for (int j = 0; j < setting.bNumEndpoints; ++j) {
        const int address = setting.endpoint[j].bEndpointAddress;
        // Bit 0x80 of an endpoint address gives the direction. For addresses 0x81, 0x02, 0x83 the
        // loop takes 0x81 as IN and 2 as OUT, then passes over 0x83 because an IN endpoint is
        // already found; auxInEndpoint keeps its default.
        if ((address & 0x80) && !inFound) {
            state.inEndpoint = address;
            inFound = true;
        } else if (!(address & 0x80) && !outFound) {
            state.outEndpoint = address;
            outFound = true;
        }
    }
}

// During set-up nothing owns the handle yet, and LibusbState has no destructor that would close
// it, so it must be closed here before the exception leaves.
[[noreturn]] void closeAndFail(usb_dev_handle* handle)
{
    usb_close(handle);
    throw HException(cannotInitialise);
}

bool hasConfiguration(const usb_device& device)
{
    // Callers read config[0] straight after this check, so both the pointer and the count have to
    // allow it.
    return device.config && device.descriptor.bNumConfigurations > 0;
}

// Kinds 256 and 257: the maker's interface layouts, no configuration selected.
LibusbState configureMakerInterface(const usb_device& device, usb_dev_handle* handle, std::uint32_t kind)
{
    // Default endpoints: OUT is 2 for kind 256 and 1 for kind 257. The final -1 says that no
    // interface is claimed yet.
    LibusbState state{handle, 0x81, kind == 256 ? 2 : 1, 0x82, -1};
    if (!hasConfiguration(device))
        closeAndFail(handle);
    // Kind 256 uses interface number 2, kind 257 number 0. The loop compares the number in the
    // descriptor, not the position in the list, as the two can differ.
    const int wanted = kind == 256 ? 2 : 0;
    const usb_config_descriptor& config = device.config[0];
    for (int i = 0; config.interface && i < config.bNumInterfaces; ++i) {
        const usb_interface_descriptor* setting = firstAltSetting(config.interface[i]);
        if (!setting || setting->bInterfaceNumber != wanted)
            continue;
        if (usb_claim_interface(handle, wanted) < 0)
            closeAndFail(handle);
        // Set only after the claim succeeded, so the destructor never releases an interface this
        // link does not hold.
        state.claimedInterface = wanted;
        takeEndpoints(*setting, state);
        break;
    }
    return state;
}

// Every other kind: select the first configuration and claim interface 0.
LibusbState configureMainPath(const usb_device& device, usb_dev_handle* handle)
{
    if (!hasConfiguration(device))
        closeAndFail(handle);
    const usb_config_descriptor& config = device.config[0];
    // The configuration has to be active before an interface in it can be claimed, so this call
    // comes first.
    if (usb_set_configuration(handle, config.bConfigurationValue) < 0)
        closeAndFail(handle);
    if (usb_claim_interface(handle, 0) < 0)
        closeAndFail(handle);
    // The last 0 records interface 0, claimed just above, for release by the destructor. The
    // endpoint numbers stand unless the descriptor lists others.
    LibusbState state{handle, 0x81, 2, 0x83, 0};
    if (config.interface && config.bNumInterfaces > 0)
        if (const usb_interface_descriptor* setting = firstAltSetting(config.interface[0]))
            takeEndpoints(*setting, state);
    return state;
}

bool matches(const usb_device& candidate, const UsbDeviceInfo& device, const char* serial)
{
    if (candidate.descriptor.idVendor != device.vendorId || candidate.descriptor.idProduct != device.productId)
        return false;
    // An empty wanted serial number accepts any device with the right ids, so the first one on the
    // lists is taken. Otherwise the whole text must be equal, including case.
    const std::string wanted = device.serialNumber();
    return wanted.empty() || wanted == serial;
}

} // namespace

const char* readSerialString(usb_dev_handle* deviceHandle, int index)
{
    // The result points into the one buffer shared by the whole process. The next call overwrites
    // it, so callers must compare or copy the text before reading another serial number.
    char* buffer = libusbBinding().serialBuffer;
    buffer[0] = '\0';
    // Index 0 is USB's way of saying that the device has no such string, so the device is not
    // asked.
    if (index != 0) {
        // What a failed read left behind is not a serial number.
        if (usb_get_string_simple(deviceHandle, index, buffer, libusbSerialBufferSize) < 0)
            buffer[0] = '\0';
        // Covers a string that fills the buffer: the last of the 256 bytes is always a terminator.
        buffer[libusbSerialBufferSize - 1] = '\0';
    }
    return buffer;
}

LibusbState* findLibusbDevice(const UsbDeviceInfo& device)
{
    // The bus list must be refreshed before the device list, since devices are looked for on the
    // busses already found.
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (usb_device* candidate = bus->devices; candidate; candidate = candidate->next) {
            // Reading the serial number needs an open handle, so each candidate is opened before
            // it is compared. One that cannot be opened is passed over without ending the search.
            usb_dev_handle* handle = usb_open(candidate);
            if (!handle)
                continue;
            if (!matches(*candidate, device, readSerialString(handle, candidate->descriptor.iSerialNumber))) {
                usb_close(handle);
                continue;
            }
            // From here the search is settled: if set-up fails, the helper closes the handle and
            // throws, and no later matching device is tried.
            const LibusbState state = device.interfaceKind == 256 || device.interfaceKind == 257
                ? configureMakerInterface(*candidate, handle, device.interfaceKind)
                : configureMainPath(*candidate, handle);
            try {
                // If the allocation fails, the handle would have no owner, so the catch closes it.
                return new LibusbState(state);
            } catch (...) {
                closeAndFail(handle);
            }
        }
    }
    return nullptr;
}

UsbQuorvaneLibusbDataLink::UsbQuorvaneLibusbDataLink(const UsbDeviceInfo& device)
{
    try {
        bindLibusb();
        state = findLibusbDevice(device);
    } catch (...) {
        // Whatever went wrong while binding or setting up reaches the caller as this one text. A
        // search that merely found nothing is reported below, outside the try, and so keeps its
        // own message.
        throw HException(cannotInitialise);
    }
    if (!state)
        throw HException("cannot find USB device");
    setTimeout(10000);
}

UsbQuorvaneLibusbDataLink::~UsbQuorvaneLibusbDataLink()
{
    if (state && state->deviceHandle) {
        // The interface is released while the handle is still open, as the release call needs it.
        if (state->claimedInterface >= 0)
            usb_release_interface(state->deviceHandle, state->claimedInterface);
        usb_close(state->deviceHandle);
    }
    delete state;
}

int UsbQuorvaneLibusbDataLink::read(void* buffer, int length)
{
    // The qualified name bypasses virtual dispatch, so a subclass overriding readRaw does not
    // change read. This is a single transfer: the count returned can be smaller than length.
    const int count = UsbQuorvaneLibusbDataLink::readRaw(buffer, length);
    if (count < 0)
        throw HException("read operation failed");
    return count;
}

int UsbQuorvaneLibusbDataLink::write(const void* buffer, int length)
{
    const int count = UsbQuorvaneLibusbDataLink::writeRaw(buffer, length);
    if (count < 0)
        throw HException("write operation failed");
    return count;
}

int UsbQuorvaneLibusbDataLink::readEndpoint(int endpoint, void* buffer, int length)
{
    // A negative length never reaches libusb; it gives the same negative code as an unbound entry
    // point.
    if (length < 0)
        return libusbUnavailable;
    // Setting bit 0x80 lets callers pass a plain number or a full address: 3 becomes 0x83, and
    // 0x83 stays as it is.
    return usb_bulk_read(state->deviceHandle, endpoint | 0x80, static_cast<char*>(buffer), length, timeoutMs);
}

int UsbQuorvaneLibusbDataLink::readRaw(void* buffer, int length)
{
    if (length < 0)
        return libusbUnavailable;
    return usb_bulk_read(state->deviceHandle, state->inEndpoint, static_cast<char*>(buffer), length, timeoutMs);
}

int UsbQuorvaneLibusbDataLink::writeRaw(const void* buffer, int length)
{
    if (length < 0)
        return libusbUnavailable;
    return usb_bulk_write(state->deviceHandle, state->outEndpoint, static_cast<const char*>(buffer), length,
                          timeoutMs);
}

void UsbQuorvaneLibusbDataLink::reset()
{
    usb_reset(state->deviceHandle);
}

int UsbQuorvaneLibusbDataLink::readAuxiliary(void* buffer, int length)
{
    return readEndpoint(state->auxInEndpoint, buffer, length);
}
