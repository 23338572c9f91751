// The simulated probe: pipes, controls, presence and the restart behaviours.
#include "sim/Probe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "BuildConstants.h"
#include "loader/LittleEndian.h"
#include "platform/QuorvaneDriver.h"
#include "platform/emulated/Clock.h"

namespace sim {

namespace {

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values, so each character goes through unsigned char
    // first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The image a probe leaves the factory with, made once per process for each variant and
// kind of firmware: a bench of eight probes of one variant would otherwise build (and
// checksum) the same image eight times in every process that simulates it.
const std::vector<std::uint8_t>& factoryImage(const Variant& variant, Firmware firmware)
{
    static std::mutex mutex;
    static std::map<std::pair<const FirmwareImageEntry*, Firmware>, std::vector<std::uint8_t>> made;
    // The lock is held while the image is built, so a second caller for the same key waits and
    // then finds the finished image.
    const std::lock_guard lock(mutex);
    const auto [image, added] = made.try_emplace({variant.row, firmware});
    if (added)
        image->second = firmwareImage(variant, firmware);
    // References into a std::map stay valid when other entries are added, so the caller may keep
    // using this one after the lock is gone.
    return image->second;
}

constexpr GUID makerClass1 = {QUORVANE_INTERFACE_GUID_1_INIT};
constexpr GUID makerClass2 = {QUORVANE_INTERFACE_GUID_2_INIT};

} // namespace

// Members are initialised in declaration order: spec_ takes the argument first, and variant_,
// flash_ and loader_ then read from it. The probe starts off the bus, and plug() brings it on.
Probe::Probe(ProbeSpec spec, emu::Clock& clock)
    : spec_(std::move(spec)),
      clock_(clock),
      variant_(Variant::forProductId(spec_.productId, spec_.timing.sectorSize, spec_.flashSize)),
      flash_(variant_.loadAddress, variant_.flashSize, spec_.timing.sectorSize),
      loader_(flash_, variant_.loadAddress, spec_.timing, spec_.faults, clock_)
{
    flash_.loadFactoryImage(variant_.loadAddress, factoryImage(variant_, spec_.firmware));
    // The generic class must stay the first entry, because devicePath() returns the front one.
    interfaces_.push_back(Interface{usbDeviceInterfaceClass, pathFor(usbDeviceInterfaceClass), {}});
    if (spec_.makerInterfaces) {
        interfaces_.push_back(Interface{makerClass1, pathFor(makerClass1), {}});
        interfaces_.push_back(Interface{makerClass2, pathFor(makerClass2), {}});
    }
    BootLoader::Hooks hooks;
    hooks.commandArrived = [this](const CommandRecord& command) { return onCommand(command); };
    hooks.busyReplied = [this](int busyReplies) { onBusyReply(busyReplies); };
    hooks.outputReady = [this] { notifyOutput(); };
    loader_.setHooks(std::move(hooks));
}

Probe::~Probe()
{
    // The other scheduled events check alive_, which expires with the probe. Waiting reads are
    // failed here so that none is left pending for good.
    if (idleEvent_)
        clock_.cancel(*idleEvent_);
    for (auto& transfer : pendingReads_)
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED);
}

std::uint16_t Probe::vendorId() const
{
    return spec_.vendorId.value_or(buildconstants::quorvaneVendorId);
}

std::string Probe::instanceId() const
{
    if (spec_.instanceId)
        return *spec_.instanceId;
    char ids[32];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendorId(), productId());
    return std::string("USB\\") + ids + "\\" + spec_.serial;
}

std::string Probe::pathFor(const GUID& classGuid) const
{
    // For product id 16 and serial 0412ABCD the middle of the path reads
    // usb#vid_xxxx&pid_0010#0412abcd: all lower case, with each backslash turned into '#'.
    std::string id = lower(instanceId());
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\?\\" + id + "#" + guidText(classGuid);
}

std::string Probe::devicePath() const
{
    return interfaces_.front().path;
}

void Probe::addInterface(const GUID& classGuid, std::string path, Opener opener)
{
    interfaces_.push_back(Interface{classGuid, std::move(path), std::move(opener)});
}

std::vector<std::uint8_t> Probe::flash(std::uint32_t address, std::uint32_t length) const
{
    return flash_.read(address, length);
}

std::int64_t Probe::usbNanos(std::size_t bytes) const
{
    // A rate of 0 means instant, and returning here also avoids dividing by it.
    if (spec_.timing.usbBytesPerSecond <= 0)
        return 0;
    // Multiplying before dividing keeps the integer result exact to the nanosecond: 64 bytes at
    // 1,000,000 bytes per second take 64,000 ns.
    return static_cast<std::int64_t>(std::uint64_t{bytes} * 1'000'000'000ull /
                                     static_cast<std::uint64_t>(spec_.timing.usbBytesPerSecond));
}

// --- presence ---------------------------------------------------------------

void Probe::plug()
{
    plugged_ = true;
    arrive(true);
}

void Probe::unplug()
{
    // Cleared even when the probe is already off the bus in a restart, so that the return
    // scheduled by reenumerate() finds no cable and does nothing.
    plugged_ = false;
    leave();
}

void Probe::leave()
{
    if (!attached_)
        return;
    // Marked as gone before any transfer is failed, so that code reacting to a failure already
    // sees live() return false.
    attached_ = false;
    if (idleEvent_) {
        clock_.cancel(*idleEvent_);
        idleEvent_.reset();
    }
    // The queue is emptied into a local first, so a failed transfer's owner can submit or cancel
    // reads without disturbing this loop.
    auto reads = std::move(pendingReads_);
    pendingReads_.clear();
    for (auto& transfer : reads)
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED);
    loader_.reset();
    pipeOpen_[inPipe] = pipeOpen_[outPipe] = false;
    outBusyUntil_ = 0;
}

void Probe::arrive(bool powerCycle)
{
    if (attached_)
        leave();
    attached_ = true;
    // The new number makes handles from the previous stay fail live(), although the probe is
    // attached again.
    ++generation_;
    // Lets the next busy reply schedule a restart again; see onBusyReply().
    restartScheduled_ = false;
    loader_.reset();
    if (powerCycle) {
        // A power cycle also replaces the chip object, so its latency timer returns to the
        // configured value. A restart into the loader leaves chip_ alone.
        loader_.powerUp();
        if (variant_.ftdiChip)
            chip_.emplace(spec_.timing.ftdiLatencyMs);
    } else {
        loader_.setMode(BootLoader::Mode::loader);
    }
}

void Probe::reenumerate(std::int64_t delayMs)
{
    leave();
    std::weak_ptr<int> alive = alive_;
    // leave() does not change the generation, only arrive() does. If the cable is pulled and
    // plugged in again during the delay, the numbers differ and this return is dropped, so the
    // probe does not arrive twice.
    const unsigned generation = generation_;
    clock_.scheduleAfter(delayMs * emu::Clock::nanosPerMilli, [this, alive, generation] {
        // Back only if nobody pulled the cable or plugged it in again meanwhile.
        if (!alive.expired() && plugged_ && !attached_ && generation == generation_)
            arrive(false);
    });
}

// The application asked to restart into the loader.
void Probe::onBusyReply(int busyReplies)
{
    if (spec_.faults.busyForever)
        return;
    // With the default of 3, the first two busy replies leave the mode as it is and the third
    // switches to the loader. The generation and open pipes are untouched.
    if (chip_) {
        // Behind the FTDI chip the USB device stays; the probe restarts in place.
        if (busyReplies >= spec_.timing.restartBusyReplies)
            loader_.setMode(BootLoader::Mode::loader);
        return;
    }
    // Further busy replies before the probe leaves must not schedule more departures.
    if (restartScheduled_)
        return;
    restartScheduled_ = true;
    std::weak_ptr<int> alive = alive_;
    const unsigned generation = generation_;
    // With the default timing the probe leaves 5 ms after the first busy reply and is back 800 ms
    // later, 805 ms in all. The generation check drops the departure if the probe was replugged in
    // between.
    clock_.scheduleAfter(spec_.timing.leaveDelayMs * emu::Clock::nanosPerMilli,
                                         [this, alive, generation] {
                                             if (!alive.expired() && live(generation))
                                                 reenumerate(spec_.timing.reenumerateMs);
                                         });
}

void Probe::applyFaults(const Faults& faults)
{
    spec_.faults = faults;
    // The fault counts are measured from these bases. With 10 commands already logged, an
    // unplugAtCommand of 3 strikes when the log holds 13.
    faultCommandBase_ = loader_.commandLog().size();
    faultByteBase_ = bytesFromHost_;
    loader_.restartFaultCounts();
}

bool Probe::onCommand(const CommandRecord&)
{
    FaultValue& unplugAt = spec_.faults.unplugAtCommand;
    if (unplugAt && loader_.commandLog().size() - faultCommandBase_ == static_cast<std::uint64_t>(*unplugAt)) {
        // Cleared before unplugging, so the fault strikes once and does not hit again after the
        // probe is plugged back in.
        unplugAt.reset();
        unplug();
        return false;
    }
    return true;
}

// --- data from the host -----------------------------------------------------

std::size_t Probe::hostWrite(const std::uint8_t* data, std::size_t size)
{
    if (!attached_)
        return 0;
    std::size_t take = size;
    bool unplugAfter = false;
    FaultValue& unplugAt = spec_.faults.unplugAtByte;
    if (unplugAt && bytesFromHost_ + size >= faultByteBase_ + static_cast<std::uint64_t>(*unplugAt)) {
        // The limit is an absolute byte position. With a base of 100, a fault at byte 64 and 130
        // bytes received so far, the limit is 164, so a 64-byte write delivers 34 bytes and then
        // the probe leaves.
        const auto limit = faultByteBase_ + static_cast<std::uint64_t>(*unplugAt);
        take = limit > bytesFromHost_ ? static_cast<std::size_t>(limit - bytesFromHost_) : 0;
        unplugAt.reset();
        unplugAfter = true;
    }
    bytesFromHost_ += take;
    // Remembered before the loader runs, since its hooks can take the probe off the bus. The
    // unplug below then applies only to the stay in which the bytes arrived.
    const unsigned generation = generation_;
    loader_.receive(data, take);
    if (unplugAfter && live(generation))
        unplug();
    return take;
}

int Probe::addOutputListener(std::function<void()> listener)
{
    outputListeners_.emplace_back(nextListener_, std::move(listener));
    // Ids count up from 1 and are not reused, so removing an old id cannot hit a newer listener.
    return nextListener_++;
}

void Probe::removeOutputListener(int id)
{
    std::erase_if(outputListeners_, [id](const auto& entry) { return entry.first == id; });
}

void Probe::notifyOutput()
{
    // Waiting pipe reads take the reply bytes first; listeners are told afterwards.
    serveReads();
    // Iterating over a copy lets a listener add or remove listeners while it is being called.
    const auto listeners = outputListeners_;
    for (const auto& entry : listeners)
        entry.second();
}

// --- the maker's driver pipes -------------------------------------------------

DWORD Probe::openPipe(Pipe pipe)
{
    if (pipeOpen_[pipe])
        return ERROR_BUSY;
    pipeOpen_[pipe] = true;
    return ERROR_SUCCESS;
}

void Probe::closePipe(Pipe pipe, unsigned generation)
{
    // A handle from an earlier stay may be closed late. It must not free a pipe that a newer
    // handle has opened since.
    if (generation == generation_)
        pipeOpen_[pipe] = false;
}

void Probe::submitPipe(Pipe pipe, const std::shared_ptr<emu::Transfer>& transfer, unsigned generation)
{
    if (!live(generation)) {
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED);
        return;
    }
    // Reads belong on the IN pipe and writes on the OUT pipe; the other two combinations are
    // refused before they are logged.
    if (transfer->isRead() != (pipe == inPipe)) {
        transfer->fail(ERROR_INVALID_FUNCTION);
        return;
    }
    if (pipe == inPipe) {
        readRequests_.push_back(transfer->length());
        pendingReads_.push_back(transfer);
        // Completes the read at once if reply bytes are already waiting.
        serveReads();
        return;
    }
    writeRequests_.push_back(transfer->length());
    const std::int64_t cost = usbNanos(transfer->length());
    if (cost == 0) {
        deliverWrite(transfer, generation);
        return;
    }
    // Writes share one line and queue behind each other: two 64-byte writes submitted at time 0 at
    // 1,000,000 bytes per second arrive at 64,000 and 128,000 ns. After an idle spell the count
    // starts from now.
    outBusyUntil_ = std::max(outBusyUntil_, clock_.now()) + cost;
    std::weak_ptr<int> alive = alive_;
    clock_.schedule(outBusyUntil_, [this, alive, transfer, generation] {
        if (!alive.expired())
            deliverWrite(transfer, generation);
    });
}

void Probe::deliverWrite(const std::shared_ptr<emu::Transfer>& transfer, unsigned generation)
{
    if (!transfer->active())
        return; // given back before its bytes left the host
    if (!live(generation)) {
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED);
        return;
    }
    // The write may itself trigger an unplug, so the generation is checked again after it.
    const std::size_t taken = hostWrite(transfer->data().data(), transfer->data().size());
    // A probe that took every byte and left afterwards still acknowledged them.
    if (taken < transfer->data().size() && !live(generation))
        transfer->fail(ERROR_DEVICE_NOT_CONNECTED, taken);
    else
        transfer->completeWrite(taken);
}

void Probe::serveReads()
{
    // Reads are served strictly in order of submission. Cancelled ones are dropped on the way, and
    // the first that has to wait for data stops the loop. A zero-length read completes without any
    // data.
    while (!pendingReads_.empty()) {
        std::shared_ptr<emu::Transfer> transfer = pendingReads_.front();
        if (!transfer->active()) {
            pendingReads_.pop_front();
            continue;
        }
        if (transfer->length() > 0 && loader_.available() == 0)
            break;
        // Removed before it completes, so a new read submitted in response cannot find this one
        // still at the front.
        pendingReads_.pop_front();
        completeRead(transfer);
    }
    if (chip_ && !pendingReads_.empty())
        scheduleIdlePacket();
}

void Probe::completeRead(const std::shared_ptr<emu::Transfer>& transfer)
{
    std::vector<std::uint8_t> bytes;
    if (chip_) {
        bytes = chip_->frame(loader_, transfer->length());
    } else {
        // A read may come back short: 64 bytes requested with 10 available returns 10.
        bytes.resize(std::min(transfer->length(), loader_.available()));
        loader_.takeReply(bytes.data(), bytes.size());
    }
    transfer->completeRead(bytes.data(), bytes.size());
}

// An idle FTDI chip answers a waiting read with its status bytes alone once its
// latency timer runs out.
void Probe::scheduleIdlePacket()
{
    // One timer serves the whole queue, so a further read does not start the wait afresh.
    if (idleEvent_)
        return;
    std::weak_ptr<int> alive = alive_;
    idleEvent_ = clock_.scheduleAfter(
        std::int64_t{chip_->latencyMs()} * emu::Clock::nanosPerMilli, [this, alive] {
            if (alive.expired())
                return;
            // Reset first, since this event has fired; otherwise the serveReads() call below could
            // not arm the timer for the reads still waiting.
            idleEvent_.reset();
            while (!pendingReads_.empty() && !pendingReads_.front()->active())
                pendingReads_.pop_front();
            if (pendingReads_.empty())
                return;
            std::shared_ptr<emu::Transfer> transfer = pendingReads_.front();
            pendingReads_.pop_front();
            completeRead(transfer);
            serveReads();
        });
}

void Probe::cancelPipe(const std::shared_ptr<emu::Transfer>& transfer)
{
    // The read leaves the queue at once, so later reply bytes go to the next one, while its owner
    // hears of the abort only after the cancel latency.
    std::erase_if(pendingReads_, [&transfer](const auto& pending) { return pending == transfer; });
    if (pendingReads_.empty() && idleEvent_) {
        clock_.cancel(*idleEvent_);
        idleEvent_.reset();
    }
    // Microseconds become nanoseconds: the default 100 us is 100,000 ns. The event holds only the
    // transfer, so it does not depend on the probe still existing.
    if (transfer->active())
        clock_.scheduleAfter(spec_.timing.cancelLatencyUs * 1000, [transfer] { transfer->fail(ERROR_OPERATION_ABORTED); });
}

// --- driver controls ----------------------------------------------------------

bool Probe::controlFails(FaultValue& failures)
{
    // A count of 2 drops to 1 and fails, then drops to 0, is cleared and fails again; the third
    // call finds no fault and succeeds.
    if (!failures || *failures == 0)
        return false;
    // -1 fails for ever; a count is used up, and then the fault is gone.
    if (*failures > 0 && --*failures == 0)
        failures.reset();
    return true;
}

DWORD Probe::pipeControl(Pipe pipe, DWORD code, const void* in, DWORD inSize, unsigned generation)
{
    if (!live(generation))
        return ERROR_DEVICE_NOT_CONNECTED;
    if (code != driverControlResetOnPipe && code != driverControlVendorRequest)
        return ERROR_INVALID_FUNCTION;
    // The driver serves its controls on the IN pipe's handle only.
    if (pipe != inPipe)
        return ERROR_INVALID_FUNCTION;
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    ControlRecord record;
    record.code = code;
    if (code == driverControlResetOnPipe) {
        if (inSize < 1)
            return ERROR_INVALID_PARAMETER;
        record.value = bytes[0];
        // Asked only once the parameters are valid, because each call may use up one failure.
        // Rejected parameters are not logged either.
        record.ok = !controlFails(spec_.faults.resetPipeFailures);
        if (record.ok)
            resetOnPipe_ = bytes[0] != 0;
    } else {
        // Only a request whose first word is 0 (a vendor request to the device) is
        // passed on to the chip.
        if (inSize < 16 || le::get32(bytes) != 0)
            return ERROR_INVALID_PARAMETER;
        // The input is four little-endian 32-bit words: the zero checked above, then request,
        // value and index.
        record.request = le::get32(bytes + 4);
        record.value = le::get32(bytes + 8);
        record.index = le::get32(bytes + 12);
        const Faults& f = spec_.faults;
        // An unset filter matches every request. Testing the target first keeps other requests
        // from using up the failure count.
        const bool targeted = (!f.vendorRequestFailRequest || record.request == *f.vendorRequestFailRequest) &&
                              (!f.vendorRequestFailValue || record.value == *f.vendorRequestFailValue);
        // Without the chip the device stalls vendor requests it does not know.
        record.ok = !(targeted && controlFails(spec_.faults.vendorRequestFailures)) && chip_ &&
                    chip_->vendorRequest(record.request, record.value, record.index, loader_);
    }
    // Controls that failed are logged too, with ok false.
    controlLog_.push_back(record);
    return record.ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

} // namespace sim
