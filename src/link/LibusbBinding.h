// Run-time binding of libusb0.dll: the process-wide entry points, the forwarding
// functions the libusb link calls, and loading a library from the program's folder.
#pragma once

#include <array>
#include <cstddef>

#include "platform/libusb0.h"
#include "platform/win32.h"

// The names bound, in binding order.
inline constexpr std::array<const char*, 35> libusbEntryNames{
    "usb_open", "usb_close", "usb_get_string", "usb_get_string_simple",
    "usb_get_descriptor_by_endpoint", "usb_get_descriptor", "usb_bulk_write", "usb_bulk_read",
    "usb_interrupt_write", "usb_interrupt_read", "usb_control_msg", "usb_set_configuration",
    "usb_claim_interface", "usb_release_interface", "usb_set_altinterface", "usb_resetep",
    "usb_clear_halt", "usb_reset", "usb_strerror", "usb_init",
    "usb_set_debug", "usb_find_busses", "usb_find_devices", "usb_device",
    "usb_get_busses", "usb_install_service_np", "usb_uninstall_service_np", "usb_install_driver_np",
    "usb_get_version", "usb_isochronous_setup_async", "usb_bulk_setup_async", "usb_interrupt_setup_async",
    "usb_submit_async", "usb_reap_async", "usb_free_async",
};

// What an unbound entry point answers (libusb's "function not implemented").
inline constexpr int libusbUnavailable = -40;

inline constexpr std::size_t libusbSerialBufferSize = 256;

// One set for the whole program, shared by every libusb link.
struct LibusbBinding {
    HMODULE module = nullptr;
    std::array<FARPROC, libusbEntryNames.size()> entries{};
    // Receives serial-number strings; always NUL-terminated.
    char serialBuffer[libusbSerialBufferSize]{};
};

LibusbBinding& libusbBinding();

// Loads libusb0.dll (never unloaded), binds the names and calls usb_init once the
// library is found. A missing library leaves earlier bindings as they were.
void bindLibusb();

// Drops the binding and releases the library, so a test can start unbound.
void unbindLibusbForTesting();

// Loads name with the program's own folder as the current directory, so a library
// shipped beside the program wins over others; forward slashes become backslashes.
HMODULE loadLibraryBesideProgram(const char* name);

// Forwarders: the bound entry point, or the unavailable answer (null for usb_open and
// usb_get_busses, libusbUnavailable for the others).
namespace libusb0 {
int usb_find_busses();
int usb_find_devices();
usb_bus* usb_get_busses();
usb_dev_handle* usb_open(usb_device* device);
int usb_close(usb_dev_handle* handle);
int usb_get_string_simple(usb_dev_handle* handle, int index, char* buffer, std::size_t bufferLength);
int usb_set_configuration(usb_dev_handle* handle, int configuration);
int usb_claim_interface(usb_dev_handle* handle, int interfaceNumber);
int usb_release_interface(usb_dev_handle* handle, int interfaceNumber);
int usb_bulk_read(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs);
int usb_bulk_write(usb_dev_handle* handle, int endpoint, const char* bytes, int size, int timeoutMs);
int usb_reset(usb_dev_handle* handle);
} // namespace libusb0
