// The registry of libusb-bound probes.
#include "sim/LibusbDevice.h"

namespace sim {

namespace {

// A local static, built at the first call, so other static objects can attach probes before main.
std::vector<LibusbAttachment>& attachments()
{
    static std::vector<LibusbAttachment> list;
    return list;
}

} // namespace

void attachLibusb(Probe& probe, LibusbLayout layout)
{
    auto& list = attachments();
    std::erase_if(list, [](const LibusbAttachment& entry) { return entry.probe.expired(); });
    // The probe must already be owned by a shared_ptr. Attaching it twice lists it twice.
    list.push_back(LibusbAttachment{probe.shared_from_this(), std::move(layout)});
}

std::vector<LibusbAttachment> libusbAttachments()
{
    auto& list = attachments();
    std::erase_if(list, [](const LibusbAttachment& entry) { return entry.probe.expired(); });
    // A copy, so the caller can walk it while probes are attached or detached.
    return list;
}

void detachAllLibusb()
{
    attachments().clear();
}

} // namespace sim
