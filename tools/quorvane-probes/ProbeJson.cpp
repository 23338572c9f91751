// Building and writing the JSON objects of quorvane-probes.
#include "ProbeJson.h"

#include <ostream>

#include "firmware/FirmwareCatalogue.h"
#include "platform/DeviceLocation.h"

using json = nlohmann::ordered_json;

json probeJson(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    // Serial, location and path go in as they are, not through printable() as in the table;
    // writeJson deals with stray bytes. Both arms of "variant" are wrapped in json because the
    // conditional needs a single type.
    return {
        {"productId", device.productId},
        {"variant", row ? json(row->name) : json(nullptr)},
        {"supported", row != nullptr},
        {"serial", device.serialNumber()},
        {"location", deviceLocation(device.devicePath())},
        {"devicePath", device.devicePath()},
    };
}

json firmwareJson(const FirmwareVersion& firmware)
{
    // The keys are the same as for present firmware, so a reader can look up each of them without
    // testing first.
    if (!firmware.present)
        return {{"present", false}, {"major", nullptr}, {"minor", nullptr}, {"text", nullptr}, {"version", nullptr}};
    return {
        {"present", true},
        {"major", firmware.major},
        {"minor", firmware.minor},
        {"text", firmware.text},
        {"version", std::to_string(firmware.major) + "." + std::to_string(firmware.minor)},
    };
}

json errorJson(const std::string& command, const std::string& message, int exitCode)
{
    return {
        {"schema", probesJsonSchema},
        {"command", command.empty() ? json(nullptr) : json(command)},
        {"event", "error"},
        {"error", message},
        {"exitCode", exitCode},
    };
}

void writeJson(std::ostream& out, const json& value, bool pretty, bool flush)
{
    // An indent of -1 puts the object on one line, and line breaks inside strings are escaped, so
    // each line holds one whole object. Without the replace handler, dump() throws on invalid
    // UTF-8.
    out << value.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace) << "\n";
    if (flush)
        out.flush();
}
