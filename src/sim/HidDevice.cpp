// HID interfaces of simulated probes.
#include "sim/HidDevice.h"

namespace sim {

namespace {
constexpr DWORD errorSharingViolation = 32;
}

std::string attachHid(Probe& probe, HidDeviceStrings strings)
{
    auto shared = std::make_shared<const HidDeviceStrings>(std::move(strings));
    // The count sits apart from the const strings and is shared by the copies of the callback, so
    // it runs on from one open to the next.
    auto refusals = std::make_shared<int>(shared->refusedOpens);
    std::string path = probe.pathFor(hidInterfaceClass);
    probe.addInterface(hidInterfaceClass, path,
                       [shared, refusals](Probe& target, DWORD& error) -> std::unique_ptr<emu::DeviceFile> {
                           if (*refusals != 0) {
                               // A negative count is left as it is and refuses for good; a count
                               // of 2 fails two opens and lets the third through.
                               if (*refusals > 0)
                                   --*refusals;
                               error = errorSharingViolation;
                               return nullptr;
                           }
                           return std::make_unique<HidDeviceFile>(target.shared_from_this(), shared);
                       });
    return path;
}

} // namespace sim
