// The udev rule the package installs: the probes of the catalogue's variants and no
// other device of the maker, for the seat's user and the plugdev group, and left alone
// by ModemManager.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "BuildConstants.h"
#include "discovery/UsbDeviceInfo.h"
#include "firmware/FirmwareCatalogue.h"

namespace {

// The product ids a rule line's idProduct match names.
std::set<unsigned> productIds(const std::string& line, const std::string& key)
{
    std::set<unsigned> ids;
    const std::regex match(key + R"re(\{idProduct\}=="([0-9a-f|]+)")re");
    std::smatch found;
    if (!std::regex_search(line, found, match))
        return ids;
    std::stringstream alternatives(found[1].str());
    for (std::string id; std::getline(alternatives, id, '|');) {
        EXPECT_EQ(id.size(), 4u) << id;
        ids.insert(static_cast<unsigned>(std::stoul(id, nullptr, 16)));
    }
    return ids;
}

TEST(UdevRule, NamesExactlyTheCatalogueVariantsForTheSeatThePlugdevGroupAndNotModemManager)
{
    std::set<unsigned> catalogue;
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        UsbDeviceInfo device;
        device.vendorId = buildconstants::quorvaneVendorId;
        device.productId = static_cast<std::uint16_t>(id);
        device.serial = "99999999"; // a serial every variant supports
        if (findFirmwareImage(device))
            catalogue.insert(id);
    }
    ASSERT_FALSE(catalogue.empty());

    std::ifstream in(QUORVANE_UDEV_RULE);
    ASSERT_TRUE(in) << QUORVANE_UDEV_RULE;
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", buildconstants::quorvaneVendorId);
    int access = 0;
    int modemManager = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        EXPECT_NE(line.find(std::string("{idVendor}==\"") + vendor + "\""), std::string::npos) << line;
        if (line.find("TAG+=\"uaccess\"") != std::string::npos) {
            ++access;
            EXPECT_NE(line.find("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\""), std::string::npos) << line;
            EXPECT_NE(line.find("GROUP=\"plugdev\", MODE=\"0660\""), std::string::npos) << line;
            EXPECT_EQ(productIds(line, "ATTR"), catalogue) << line;
        }
        if (line.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\"") != std::string::npos) {
            ++modemManager;
            // The device and what lies below it: its interfaces and the serial port.
            EXPECT_NE(line.find("SUBSYSTEMS==\"usb\""), std::string::npos) << line;
            EXPECT_EQ(productIds(line, "ATTRS"), catalogue) << line;
        }
    }
    EXPECT_EQ(access, 1);
    EXPECT_EQ(modemManager, 1);
}

} // namespace
