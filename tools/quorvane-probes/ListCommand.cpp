// quorvane-probes list: the attached probes, as a table or as JSON.
#include "ProbesCommands.h"

#include <algorithm>
#include <ostream>

#include "ProbeJson.h"
#include "ProbeSelection.h"
#include "platform/DeviceLocation.h"

namespace probestool {

namespace {

// The name comes from the catalogue row that matches the device. A probe without a row is still
// listed, under "unsupported", where the JSON form has a null variant.
const char* variantName(const UsbDeviceInfo& device)
{
    const FirmwareImageEntry* row = findFirmwareImage(device);
    return row ? row->name : "unsupported";
}

} // namespace

int listProbes(bool json, std::ostream& out)
{
    const std::vector<UsbDeviceInfo> probes = attachedProbes();
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const UsbDeviceInfo& probe : probes)
            list.push_back(probeJson(probe));
        writeJson(out, {{"schema", probesJsonSchema}, {"command", "list"}, {"probes", list}}, true);
        return 0;
    }
    // Only the table has a sentence for this case: the JSON branch above writes an empty "probes"
    // array. Both return 0.
    if (probes.empty()) {
        out << "no Quorvane probe attached\n";
        return 0;
    }
    struct Row {
        std::string productId, variant, serial, path;
    };
    // The headings are an ordinary first row, so the width pass below counts them too and no
    // column gets narrower than its title.
    std::vector<Row> rows{{"PRODUCT ID", "VARIANT", "SERIAL", "LOCATION"}};
    for (const UsbDeviceInfo& probe : probes)
        rows.push_back({std::to_string(probe.productId), variantName(probe), printable(probe.serialNumber()),
                        printable(deviceLocation(probe.devicePath()))});
    std::size_t widths[3] = {0, 0, 0};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], row.productId.size());
        widths[1] = std::max(widths[1], row.variant.size());
        widths[2] = std::max(widths[2], row.serial.size());
    }
    // The subtraction is unsigned, so `width` must be at least the text's size, which the pass
    // above ensures. "SERIAL" in a column 10 wide gets 10 - 6 + 2 = 6 spaces.
    const auto padded = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size() + 2, ' ');
    };
    for (const Row& row : rows)
        out << padded(row.productId, widths[0]) << padded(row.variant, widths[1]) << padded(row.serial, widths[2])
            << row.path << "\n";
    return 0;
}

} // namespace probestool
