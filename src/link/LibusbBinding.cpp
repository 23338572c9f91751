// Binding libusb0.dll at run time and forwarding calls to whatever it provides.
#include "link/LibusbBinding.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcAddress.h"

namespace {

// Resolved while compiling, so a misspelt name does not build.
consteval std::size_t entryIndex(std::string_view name)
{
    for (std::size_t i = 0; i < libusbEntryNames.size(); ++i)
        if (name == libusbEntryNames[i])
            return i;
    throw "not a bound libusb name";
}

template <typename Function>
Function bound(std::size_t index)
{
    return procAs<Function>(libusbBinding().entries[index]);
}

// The program's folder, or empty when it cannot be told.
std::string programDirectory()
{
    std::vector<char> path(65536);
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A full buffer means the name was cut short: no folder to trust then.
    if (length == 0 || length >= path.size())
        return {};
    std::string program(path.data(), length);
    const std::size_t slash = program.rfind('\\');
    if (slash == std::string::npos)
        return {};
    // "C:" alone would mean the drive's current folder, not its root.
    const bool driveRoot = slash == 2 && program[1] == ':';
    return program.substr(0, driveRoot ? slash + 1 : slash);
}

std::string currentDirectory()
{
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);
    if (needed == 0)
        return {};
    std::vector<char> buffer(needed + 1);
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size())
        return {};
    return std::string(buffer.data(), length);
}

} // namespace

LibusbBinding& libusbBinding()
{
    static LibusbBinding binding;
    return binding;
}

HMODULE loadLibraryBesideProgram(const char* name)
{
    const std::string folder = programDirectory();
    // Only move when we know where to come back to.
    const std::string previous = folder.empty() ? std::string() : currentDirectory();
    const bool moved = !previous.empty() && SetCurrentDirectoryA(folder.c_str());

    std::string fileName = name ? name : "";
    for (char& c : fileName)
        if (c == '/')
            c = '\\';
    HMODULE module = LoadLibraryExA(fileName.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);

    if (moved) {
        const DWORD error = GetLastError();
        SetCurrentDirectoryA(previous.c_str());
        SetLastError(error);
    }
    return module;
}

void bindLibusb()
{
    LibusbBinding& binding = libusbBinding();
    HMODULE module = loadLibraryBesideProgram("libusb0.dll");
    if (!module)
        return;
    // The library stays loaded for the life of the program; a repeated load only
    // raises its count, so drop the extra reference to keep it at one.
    if (binding.module == module)
        FreeLibrary(module);
    binding.module = module;
    for (std::size_t i = 0; i < libusbEntryNames.size(); ++i)
        binding.entries[i] = GetProcAddress(module, libusbEntryNames[i]);
    if (auto init = bound<UsbInitFn>(entryIndex("usb_init")))
        init();
}

void unbindLibusbForTesting()
{
    LibusbBinding& binding = libusbBinding();
    if (binding.module)
        FreeLibrary(binding.module);
    binding = LibusbBinding{};
}

namespace libusb0 {

int usb_find_busses()
{
    auto f = bound<UsbFindBussesFn>(entryIndex("usb_find_busses"));
    return f ? f() : libusbUnavailable;
}

int usb_find_devices()
{
    auto f = bound<UsbFindDevicesFn>(entryIndex("usb_find_devices"));
    return f ? f() : libusbUnavailable;
}

usb_bus* usb_get_busses()
{
    auto f = bound<UsbGetBussesFn>(entryIndex("usb_get_busses"));
    return f ? f() : nullptr;
}

usb_dev_handle* usb_open(usb_device* device)
{
    auto f = bound<UsbOpenFn>(entryIndex("usb_open"));
    return f ? f(device) : nullptr;
}

int usb_close(usb_dev_handle* handle)
{
    auto f = bound<UsbCloseFn>(entryIndex("usb_close"));
    return f ? f(handle) : libusbUnavailable;
}

int usb_get_string_simple(usb_dev_handle* handle, int index, char* buffer, std::size_t bufferLength)
{
    auto f = bound<UsbGetStringSimpleFn>(entryIndex("usb_get_string_simple"));
    return f ? f(handle, index, buffer, bufferLength) : libusbUnavailable;
}

int usb_set_configuration(usb_dev_handle* handle, int configuration)
{
    auto f = bound<UsbSetConfigurationFn>(entryIndex("usb_set_configuration"));
    return f ? f(handle, configuration) : libusbUnavailable;
}

int usb_claim_interface(usb_dev_handle* handle, int interfaceNumber)
{
    auto f = bound<UsbClaimInterfaceFn>(entryIndex("usb_claim_interface"));
    return f ? f(handle, interfaceNumber) : libusbUnavailable;
}

int usb_release_interface(usb_dev_handle* handle, int interfaceNumber)
{
    auto f = bound<UsbReleaseInterfaceFn>(entryIndex("usb_release_interface"));
    return f ? f(handle, interfaceNumber) : libusbUnavailable;
}

int usb_bulk_read(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeoutMs)
{
    auto f = bound<UsbBulkReadFn>(entryIndex("usb_bulk_read"));
    return f ? f(handle, endpoint, bytes, size, timeoutMs) : libusbUnavailable;
}

int usb_bulk_write(usb_dev_handle* handle, int endpoint, const char* bytes, int size, int timeoutMs)
{
    auto f = bound<UsbBulkWriteFn>(entryIndex("usb_bulk_write"));
    // The 0.1 interface takes a mutable pointer but only reads from it.
    return f ? f(handle, endpoint, const_cast<char*>(bytes), size, timeoutMs) : libusbUnavailable;
}

int usb_reset(usb_dev_handle* handle)
{
    auto f = bound<UsbResetFn>(entryIndex("usb_reset"));
    return f ? f(handle) : libusbUnavailable;
}

} // namespace libusb0
