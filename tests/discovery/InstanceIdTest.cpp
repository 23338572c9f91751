// Vendor id, product id and serial number read from device instance identifiers.
#include <gtest/gtest.h>

#include <string>

#include "discovery/InstanceId.h"

namespace {

struct IdCase {
    const char* instanceId;
    bool yieldsRecord;
    InstanceIdFields fields;
};

class ParseInstanceId : public testing::TestWithParam<IdCase> {};

TEST_P(ParseInstanceId, GivesTheFieldsOrNoRecord)
{
    const IdCase& c = GetParam();
    const std::optional<InstanceIdFields> parsed = parseInstanceId(c.instanceId);
    ASSERT_EQ(parsed.has_value(), c.yieldsRecord);
    if (parsed) {
        EXPECT_EQ(*parsed, c.fields);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, ParseInstanceId,
    testing::Values(
        IdCase{R"(USB\VID_1234&PID_0005\AB12CD34)", true, {0x1234, 5, "AB12CD34"}},
        IdCase{R"(USB\VID_1234&PID_0005\6&2C1F0A7&0&3)", true, {0x1234, 5, ""}}, // made-up serial
        IdCase{R"(USB\Vid_1234&Pid_0005\x)", true, {0x1234, 5, "x"}},           // mixed case, 1-char serial
        IdCase{R"(USB\VID_3A7C&PID_0010\MixedCase\extra)", true, {0x3A7C, 16, "MixedCase"}},
        IdCase{R"(USB\VID_1234&PID_0005)", false, {}},
        IdCase{R"(USB)", false, {}},
        IdCase{"", false, {}},
        IdCase{R"(USB\VID_12&PID_0005\S)", true, {0x12, 5, "S"}}, // conversion stops at '&'
        IdCase{R"(USB\ROOT_VID_12\S)", true, {0, 0, "S"}},        // too short after the match
        IdCase{R"(USB\VID_FFFF&PID_\S)", true, {0xFFFF, 0, "S"}},
        IdCase{R"(USB\VID_zz12&PID_0x1F\S)", true, {0, 0x1F, "S"}}, // strtoul's own reading
        IdCase{R"(\\\)", true, {0, 0, ""}},
        IdCase{R"(USB\VID_1234&PID_0005\&)", true, {0x1234, 5, "&"}}));

} // namespace
