// The WinUSB link against simulated WinUSB probes and the simulated winusb.dll.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/DataLinkFactory.h"
#include "link/UsbQuorvaneWinUsbDataLink.h"
#include "link/LinkTestHelpers.h"
#include "sim/WinUsbDevice.h"
#include "WinUsbLibraryBench.h"

using linktest::LibraryBench;
using sim::WinUsbPipe;

namespace {

constexpr WinUsbPipe bulk(UCHAR id)
{
    return WinUsbPipe{UsbdPipeTypeBulk, id, 64, 0};
}
constexpr WinUsbPipe interrupt(UCHAR id)
{
    return WinUsbPipe{UsbdPipeTypeInterrupt, id, 8, 1};
}
constexpr WinUsbPipe isochronous(UCHAR id)
{
    return WinUsbPipe{UsbdPipeTypeIsochronous, id, 256, 1};
}

// A probe in its loader, listed with a WinUSB interface, and the record for it.
struct WinUsbProbe {
    sim::Probe& probe;
    UsbDeviceInfo info;
};

WinUsbProbe plugWinUsbProbe(LibraryBench& bench, sim::WinUsbLayout layout = {})
{
    sim::Probe& probe = bench.plug(sim::ProbeSpec{.productId = 4, .serial = "04100001"});
    UsbDeviceInfo info = bench.deviceInfo(probe);
    info.path = sim::attachWinUsb(probe, std::move(layout));
    return {probe, info};
}

std::vector<std::string> policyCalls()
{
    std::vector<std::string> calls;
    for (const sim::WinUsbCall& call : sim::winUsbCalls())
        if (call.function == "SetPipePolicy")
            calls.push_back(std::to_string(call.pipeId) + ":" + std::to_string(call.policy) + "=" +
                            std::to_string(call.value));
    return calls;
}

void expectNothingOpen()
{
    EXPECT_EQ(emu::openHandleCount(), 0u);
    EXPECT_EQ(emu::moduleReferences("winusb.dll"), 0u);
    EXPECT_EQ(sim::winUsbOpenInterfaces(), 0u);
}

} // namespace

TEST(WinUsbDataLink, InstallsFirmwareThroughTheFactory)
{
    LibraryBench bench;
    WinUsbProbe target = plugWinUsbProbe(bench);

    std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(target.info, false, true));
    ASSERT_TRUE(dynamic_cast<UsbQuorvaneWinUsbDataLink*>(link.get()));
    link->setTimeout(60000);
    linktest::installImage(link.get(), target.probe);

    link.reset();
    expectNothingOpen();
}

struct PipeCase {
    const char* name;
    std::vector<WinUsbPipe> pipes;
    int in, out, aux;
    std::vector<std::string> policies; // "pipe:policy=value"
};

TEST(WinUsbDataLink, FindsItsPipesAmongAnyOthers)
{
    const PipeCase cases[] = {
        {"one bulk pair", {bulk(0x81), bulk(0x02)}, 0x81, 0x02, 0, {}},
        {"second bulk IN is auxiliary", {bulk(0x81), bulk(0x02), bulk(0x83)}, 0x81, 0x02, 0x83, {"131:3=1000"}},
        {"a later IN replaces the auxiliary",
         {bulk(0x81), bulk(0x82), bulk(0x83), bulk(0x04)},
         0x81,
         0x04,
         0x83,
         {"130:3=1000", "131:3=1000"}},
        {"interrupt and isochronous ignored either way",
         {interrupt(0x81), isochronous(0x01), bulk(0x02), isochronous(0x83), bulk(0x84), interrupt(0x05)},
         0x84,
         0x02,
         0,
         {}},
        {"first OUT wins", {bulk(0x01), bulk(0x82), bulk(0x03)}, 0x82, 0x01, 0, {}},
        {"no bulk pipes at all", {interrupt(0x81)}, 0, 0, 0, {}},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryBench bench;
        WinUsbProbe target = plugWinUsbProbe(bench, sim::WinUsbLayout{.pipes = c.pipes});

        UsbQuorvaneWinUsbDataLink link(target.info);
        ASSERT_TRUE(link.initialiseWinUsb());

        EXPECT_EQ(link.inPipe(), c.in);
        EXPECT_EQ(link.outPipe(), c.out);
        EXPECT_EQ(link.auxInPipe(), c.aux);
        EXPECT_EQ(policyCalls(), c.policies);
    }
}

TEST(WinUsbDataLink, FactoryAnswersNullAndLeavesNothingOpenWhenWinUsbCannotStart)
{
    struct Case {
        std::string name;
        const char* withheldEntry; // null: withhold the whole library
        sim::WinUsbLayout layout;
        bool badPath;
    };
    std::vector<Case> cases{{"no winusb.dll", nullptr, {}, false},
                            {"refused interface", "", {.refuseInitialize = true}, false},
                            {"settings query fails", "", {.failInterfaceQuery = true}, false},
                            {"pipe query fails", "", {.failPipeQueryAt = 1}, false},
                            {"device file cannot be opened", "", {}, true}};
    for (const char* entry : {"WinUsb_Initialize", "WinUsb_Free", "WinUsb_QueryInterfaceSettings",
                              "WinUsb_QueryPipe", "WinUsb_ReadPipe", "WinUsb_WritePipe", "WinUsb_SetPipePolicy"})
        cases.push_back({std::string("without ") + entry, entry, {}, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryBench bench;
        WinUsbProbe target = plugWinUsbProbe(bench, c.layout);
        if (!c.withheldEntry)
            emu::withholdModule("winusb.dll");
        else if (*c.withheldEntry)
            emu::withholdEntryPoint("winusb.dll", c.withheldEntry);
        if (c.badPath)
            target.info.path += "-gone";

        EXPECT_EQ(createUsbDataLink(target.info, false, true), nullptr);
        expectNothingOpen();
        // Nor does it fall back to the probe's other transport.
        EXPECT_TRUE(target.probe.readRequests().empty());
    }
}

TEST(WinUsbDataLink, RawTransfersMoveNothing)
{
    LibraryBench bench;
    WinUsbProbe target = plugWinUsbProbe(bench);
    UsbQuorvaneWinUsbDataLink link(target.info);
    ASSERT_TRUE(link.initialiseWinUsb());
    target.probe.sendToHost({1, 2, 3});

    std::uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(link.readRaw(buffer, 4), 0);
    EXPECT_EQ(link.writeRaw(buffer, 4), 0);
    link.reset();

    EXPECT_EQ(buffer[0], 9);
    EXPECT_TRUE(sim::winUsbCalls().empty());
    EXPECT_TRUE(target.probe.commandLog().empty());
    // The bytes are still waiting for a real read.
    EXPECT_EQ(link.read(buffer, 4), 3);
}

TEST(WinUsbDataLink, MainPipesAreBoundByTheLinkTimeoutAndTheAuxiliaryKeepsItsOwn)
{
    LibraryBench bench;
    WinUsbProbe target = plugWinUsbProbe(bench, sim::WinUsbLayout{.pipes = {bulk(0x81), bulk(0x02), bulk(0x83)}});
    target.probe.faults().silent = true;
    std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(target.info, false, true));
    ASSERT_NE(link, nullptr);
    link->setTimeout(5000);
    sim::clearWinUsbCalls();

    std::uint8_t reply[2];
    const std::int64_t start = bench.nowMs();
    EXPECT_EQ(linktest::thrownText([&] { link->read(reply, 2); }), "read operation failed");
    EXPECT_EQ(bench.nowMs() - start, 5000);
    EXPECT_EQ(policyCalls(), std::vector<std::string>{"129:3=5000"});

    // Set once per time-out, not before every transfer.
    EXPECT_EQ(link->write(linktest::getInfoFrame().data(), 5), 5);
    EXPECT_THROW(link->read(reply, 2), HException);
    EXPECT_EQ(policyCalls(), (std::vector<std::string>{"129:3=5000", "2:3=5000"}));

    const std::int64_t auxStart = bench.nowMs();
    EXPECT_EQ(linktest::thrownText([&] { link->readAuxiliary(reply, 2); }), "read operation failed");
    EXPECT_EQ(bench.nowMs() - auxStart, 1000);
}

TEST(WinUsbDataLink, WritesAndReadsReachTheLoader)
{
    LibraryBench bench;
    WinUsbProbe target = plugWinUsbProbe(bench);
    std::unique_ptr<UsbQuorvaneDataLink> link(createUsbDataLink(target.info, false, true));
    ASSERT_NE(link, nullptr);

    const linktest::Bytes frame = linktest::getInfoFrame();
    EXPECT_EQ(link->write(frame.data(), static_cast<int>(frame.size())), 5);
    std::uint8_t reply[loaderInfoReplySize + 10];
    // One pipe read returns what the transfer carried, which may be less than asked.
    EXPECT_EQ(link->read(reply, sizeof reply), loaderInfoReplySize);
    EXPECT_EQ(reply[0], loaderReplyTag(LoaderCommand::getInfo));

    // A second user of the probe is refused while the link holds it.
    EXPECT_EQ(createUsbDataLink(target.info, false, true), nullptr);
    bench.unplug(target.probe);
    EXPECT_EQ(linktest::thrownText([&] { link->write(frame.data(), 5); }), "write operation failed");
}
