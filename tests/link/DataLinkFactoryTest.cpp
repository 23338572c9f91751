// Which link each probe gets, and that deleting it closes the device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/ConnectDataLinkWithPseudoZLP.h"
#include "link/DataLinkFactory.h"
#include "link/HException.h"
#include "link/UsbQuorvaneWinDataLink.h"
#include "link/UsbdFtd2xxDataLink.h"
#include "support/SimBench.h"

namespace {

// Opens links for a range of product ids and identifies what came back by its dynamic type, which
// describe turns into a short text that the tables can compare. A null link would come out as
// "other". Each table row builds its own simulated bench, plugs one probe, opens the link and
// deletes it, after which no device handle may remain open. The two factory functions differ for
// product id 16: openDataLink returns the plain kernel driver link, createUsbDataLink the wrapped
// one.
const char* describe(HDataLink* link)
{
    if (dynamic_cast<UsbdFtd2xxDataLink*>(link))
        return "ftdi";
    if (auto* wrapper = dynamic_cast<ConnectDataLinkWithPseudoZLP*>(link))
        return dynamic_cast<UsbQuorvaneWinDataLink*>(wrapper->innerLink()) ? "wrapped kernel driver" : "wrapped other";
    if (dynamic_cast<UsbQuorvaneWinDataLink*>(link))
        return "kernel driver";
    return "other";
}

TEST(DataLinkFactory, OpenDataLinkChoosesByProductIdAlone)
{
    const std::pair<std::uint16_t, const char*> cases[] = {
        {3, "ftdi"},           {5, "ftdi"},           {16, "kernel driver"}, {4, "kernel driver"},
        {6, "kernel driver"},  {7, "kernel driver"},  {99, "kernel driver"},
    };
    for (const auto& [productId, expected] : cases) {
        SCOPED_TRACE(productId);
        testsupport::SimBench bench;
        sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = productId, .serial = "04100001"});

        std::unique_ptr<HDataLink> link(openDataLink(bench.deviceInfo(probe)));

        ASSERT_NE(link, nullptr);
        EXPECT_STREQ(describe(link.get()), expected);
        // The separate transport query has to agree with the link really opened: both sides are
        // true for 3 and 5 and false for the other ids.
        EXPECT_EQ(dataLinkTransport(productId) == DataLinkTransport::ftdiChip, std::string(expected) == "ftdi");
        link.reset();
        EXPECT_EQ(emu::openHandleCount(), 0u);
    }
}

TEST(DataLinkFactory, CreateUsbDataLinkWrapsOnlyProductId16)
{
    const std::pair<std::uint16_t, const char*> cases[] = {{16, "wrapped kernel driver"}, {4, "kernel driver"}};
    for (const auto& [productId, expected] : cases) {
        SCOPED_TRACE(productId);
        testsupport::SimBench bench;
        sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = productId, .serial = "04100001"});

        // With both option flags false the kernel driver link is chosen.
        std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(bench.deviceInfo(probe), false, false));

        EXPECT_STREQ(describe(link.get()), expected);
        link.reset();
        EXPECT_EQ(emu::openHandleCount(), 0u);
    }
}

TEST(DataLinkFactory, FailedOpenThrowsAndLeavesNothingOpen)
{
    // One id for each outcome of the factories: FTDI, wrapped and plain kernel driver.
    for (const std::uint16_t productId : {std::uint16_t{3}, std::uint16_t{16}, std::uint16_t{99}}) {
        SCOPED_TRACE(productId);
        testsupport::SimBench bench;
        UsbDeviceInfo absent;
        absent.productId = productId;
        // No probe is plugged into this bench, so the path leads to no device.
        absent.path = R"(\\?\usb#vid_3a7c&pid_0099#none#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
        // The delete runs only if the open wrongly succeeds, so a failing test does not leak the
        // link.
        EXPECT_THROW(delete openDataLink(absent), HException);
        EXPECT_THROW(delete createUsbDataLink(absent, false, false), HException);
        EXPECT_EQ(emu::openHandleCount(), 0u);
    }
}

} // namespace
