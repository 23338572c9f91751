// Lays out a Cortex-M firmware the way a linker places it behind the boot loader's area:
// vector table, fault and interrupt handlers, reset handler, then the application.
#include "ThumbPayload.h"

#include <stdexcept>

#include "CodeBuffer.h"
#include "Rng.h"
#include "ThumbAssembler.h"

namespace imagegen {

namespace {

using thumb::AluOp;
using thumb::ImmOp;

// An upper bound used to plan space, not a target. The longest routine emitRoutine can build, six
// loop blocks plus its literals, takes 106 bytes; new or longer block kinds must keep the total
// below this limit.
constexpr std::uint32_t maxRoutineBytes = 240;
// The initial stack pointer, the reset vector and the other system exception slots; device
// interrupts start at index 16.
constexpr std::uint32_t systemVectors = 16;

// Cortex-M system blocks and typical device peripherals (GPIO, USART, USB, timers, SPI, RCC).
constexpr std::uint32_t peripheralBases[] = {0x40010800u, 0x40013800u, 0x40005C00u, 0x40000000u,
                                             0x40013000u, 0x40021000u, 0xE000E100u, 0xE000ED00u};

// The state shared by the emitters. Routines are listed in the order they were emitted, and both
// emitReset and pickRoutine depend on that order.
struct Context {
    ThumbAssembler& a;
    Rng& rng;
    const PayloadRequest& request;
    std::vector<std::uint32_t> routines; // Thumb addresses, bit 0 clear
};

// Emits exactly one halfword per count, which emitLeaves relies on to fill gaps exactly. Only r0
// to r3 are written, so the values emitRoutine keeps in r4 to r7 survive.
void emitAlu(Context& c, int count)
{
    for (int i = 0; i < count; ++i) {
        const unsigned rd = c.rng.below(4);
        switch (c.rng.below(5)) {
        case 0: c.a.emit(thumb::immediate8(c.rng.chance(50) ? ImmOp::adds : ImmOp::movs, rd, c.rng.below(256))); break;
        case 1: c.a.emit(thumb::addSubRegister(c.rng.chance(40), rd, c.rng.below(7), c.rng.below(4))); break;
        case 2: c.a.emit(thumb::shiftImmediate(c.rng.chance(50), rd, c.rng.below(4), c.rng.between(1, 12))); break;
        default: {
            static const AluOp ops[] = {AluOp::and_, AluOp::eor, AluOp::orr, AluOp::bic, AluOp::mvn, AluOp::mul};
            c.a.emit(thumb::alu(ops[c.rng.below(6)], rd, c.rng.below(7)));
            break;
        }
        }
    }
}

// Prefers recent routines: seven times in ten it picks among the last 12, otherwise among all.
// With 20 routines and back = 3 it returns index 16. The list must not be empty, or the draw would
// divide by zero.
std::uint32_t pickRoutine(Context& c)
{
    const auto n = static_cast<std::uint32_t>(c.routines.size());
    const std::uint32_t back = c.rng.chance(70) ? c.rng.below(n < 12 ? n : 12) : c.rng.below(n);
    return c.routines[n - 1 - back];
}

// Expects the registers set by emitRoutine: r4 holds a peripheral base, r5 a RAM address and r6
// the caller's argument. r7 is free for loop counts.
void emitBlock(Context& c)
{
    ThumbAssembler& a = c.a;
    // Up to 124 in steps of 4, the full range of a word access.
    const unsigned reg = 4 * c.rng.below(32);
    switch (c.rng.below(6)) {
    case 0:
        emitAlu(c, static_cast<int>(c.rng.between(1, 4)));
        break;
    case 1: // set or clear a bit in a peripheral register
        a.emit(thumb::loadStore(true, 4, 0, 4, reg));
        a.emit(thumb::immediate8(ImmOp::movs, 1, 1));
        a.emit(thumb::shiftImmediate(false, 1, 1, c.rng.below(31)));
        a.emit(thumb::alu(c.rng.chance(50) ? AluOp::orr : AluOp::bic, 0, 1));
        a.emit(thumb::loadStore(false, 4, 0, 4, reg));
        break;
    case 2:
        // The first routine has nothing to call yet, so it gets plain arithmetic.
        if (c.routines.empty())
            return emitAlu(c, 2);
        a.emit(thumb::movHigh(0, 6));
        a.emit(thumb::immediate8(ImmOp::movs, 1, c.rng.below(64)));
        a.branchLink(pickRoutine(c));
        break;
    case 3: { // loop over a RAM buffer
        ThumbAssembler::Label loop;
        a.emit(thumb::immediate8(ImmOp::movs, 7, c.rng.between(2, 64)));
        a.bind(loop);
        a.emit(thumb::loadStore(true, c.rng.chance(30) ? 1 : 4, 0, 5, 0));
        emitAlu(c, static_cast<int>(c.rng.between(1, 2)));
        a.emit(thumb::loadStore(false, 4, 0, 5, 4));
        // This must stay directly before the branch: it sets the flags that end the loop, and
        // arithmetic placed between them would overwrite those flags.
        a.emit(thumb::immediate8(ImmOp::subs, 7, 1));
        a.branchTo(loop, Cond::ne);
        break;
    }
    case 4: { // guarded statement
        ThumbAssembler::Label skip;
        a.emit(thumb::immediate8(ImmOp::cmp, 6, c.rng.below(16)));
        a.branchTo(skip, c.rng.chance(50) ? Cond::ne : Cond::hi);
        emitAlu(c, static_cast<int>(c.rng.between(1, 3)));
        // The offset is at most 60, which fits both the halfword limit of 62 and the word limit of
        // 124.
        a.emit(thumb::loadStore(false, c.rng.chance(40) ? 2 : 4, 0, 5, 4 * c.rng.below(16)));
        a.bind(skip);
        break;
    }
    default: { // wait for a status flag
        ThumbAssembler::Label poll;
        // Bound before its use, so the branch back is encoded at once and needs no patching.
        a.bind(poll);
        a.emit(thumb::loadStore(true, 4, 0, 4, reg));
        a.emit(thumb::immediate8(ImmOp::movs, 1, 1u << c.rng.below(8)));
        a.emit(thumb::alu(AluOp::tst, 0, 1));
        a.branchTo(poll, Cond::eq);
        break;
    }
    }
}

void emitRoutine(Context& c)
{
    ThumbAssembler& a = c.a;
    const std::uint32_t start = a.here();
    // Saves r4 to r7 and the return address; the matching pop loads that address into the PC and
    // so returns.
    a.emit(thumb::push(0xF0, true));
    a.loadConstant(4, peripheralBases[c.rng.below(std::size(peripheralBases))]);
    // A word in the lower half of RAM; ramSize must be at least 8.
    a.loadConstant(5, c.request.ramBase + 4 * c.rng.below(c.request.ramSize / 8));
    // Keeps the argument in r6, since the blocks overwrite r0.
    a.emit(thumb::movHigh(6, 0));
    const std::uint32_t blocks = c.rng.between(2, 6);
    for (std::uint32_t i = 0; i < blocks; ++i)
        emitBlock(c);
    a.emit(thumb::movHigh(0, c.rng.chance(50) ? 6u : 0u));
    a.emit(thumb::pop(0xF0, true));
    // The literals go behind the return, where execution cannot run into them.
    a.flushLiterals();
    if (a.here() - start > maxRoutineBytes)
        throw std::logic_error("routine larger than planned");
    // Registered only once complete, so a routine can call earlier ones but never itself, and the
    // calls cannot form a cycle.
    c.routines.push_back(start);
}

// Small leaf routines that fill `halfwords` halfwords exactly.
void emitLeaves(Context& c, std::uint32_t halfwords)
{
    while (halfwords > 0) {
        // A gap of up to 24 halfwords becomes one routine. For 30, a draw of 10 leaves 20, which
        // then becomes a push, 18 arithmetic instructions and a pop.
        std::uint32_t n = halfwords <= 24 ? halfwords : c.rng.between(4, 20);
        if (halfwords - n < 3 && halfwords - n > 0)
            n = halfwords;
        // Too small for a push, some work and a pop, so the gap gets a bare return or a NOP.
        if (n < 3) {
            c.a.emit(n == 2 ? thumb::bx(14) : thumb::nop);
            if (n == 2)
                c.a.emit(thumb::nop);
        } else {
            c.a.emit(thumb::push(0x10, true));
            emitAlu(c, static_cast<int>(n - 2));
            c.a.emit(thumb::pop(0x10, true));
        }
        halfwords -= n;
    }
}

// Fault, system and interrupt handlers; returns the vector table's handler entries (Thumb addresses).
std::vector<std::uint32_t> emitHandlers(Context& c, std::uint32_t interruptCount)
{
    ThumbAssembler& a = c.a;
    // Slots not assigned below stay zero: the reserved ones, and the first two, which
    // synthesizeThumbPayload fills in.
    std::vector<std::uint32_t> vectors(systemVectors + interruptCount, 0);
    const std::uint32_t fallback = a.here() | 1u; // unexpected interrupts park the core
    a.emit(thumb::branchToSelf);
    for (std::uint32_t v : {2u, 3u, 4u, 5u, 6u, 12u}) { // NMI, faults, debug monitor
        vectors[v] = a.here() | 1u;
        a.emit(thumb::branchToSelf);
    }
    vectors[11] = a.here() | 1u; // SVCall, PendSV: nothing to do
    vectors[14] = vectors[11];
    a.emit(thumb::bx(14));
    vectors[15] = a.here() | 1u; // SysTick: count milliseconds
    // r0 and r1 can be used without saving them because the core stacks them on exception entry.
    a.loadConstant(0, c.request.ramBase);
    a.emit(thumb::loadStore(true, 4, 1, 0, 0));
    a.emit(thumb::immediate8(ImmOp::adds, 1, 1));
    a.emit(thumb::loadStore(false, 4, 1, 0, 0));
    a.emit(thumb::bx(14));
    a.flushLiterals();
    for (std::uint32_t i = systemVectors; i < vectors.size(); ++i)
        vectors[i] = fallback;
    // Must be the first emitRoutine call, since emitReset takes the front of the list as the clock
    // set-up.
    emitRoutine(c); // clock and flash set-up, the first thing reset calls
    // A few device interrupts get their own service routine.
    for (int i = 0; i < 5; ++i) {
        // Needs at least one interrupt. If the same slot is drawn twice, the later routine takes
        // it and the earlier one remains available to pickRoutine.
        const std::uint32_t irq = systemVectors + c.rng.below(interruptCount);
        emitRoutine(c);
        vectors[irq] = c.routines.back() | 1u;
    }
    return vectors;
}

void emitReset(Context& c, const PayloadData& data, std::uint32_t dataAddress, std::uint32_t& mainCall)
{
    ThumbAssembler& a = c.a;
    const auto copied = static_cast<std::uint32_t>(data.initialisedDataSize);
    a.loadConstant(0, dataAddress + static_cast<std::uint32_t>(data.initialisedDataOffset));
    a.loadConstant(1, c.request.ramBase);
    a.loadConstant(2, c.request.ramBase + copied);
    ThumbAssembler::Label copyTest, copy, zeroTest, zero;
    // Entering at the test makes an empty range copy nothing. r0 is the source, r1 the destination
    // and r2 the end.
    a.branchTo(copyTest);
    a.bind(copy);
    a.emit(thumb::loadMultiple(true, 0, 0x08));  // LDMIA r0!, {r3}
    a.emit(thumb::loadMultiple(false, 1, 0x08)); // STMIA r1!, {r3}
    a.bind(copyTest);
    a.emit(thumb::alu(AluOp::cmp, 1, 2));
    a.branchTo(copy, Cond::lo);
    // Only the end moves: r1 already points just past the copied data, where the zeroed area
    // begins.
    a.loadConstant(2, c.request.ramBase + copied + data.zeroedDataSize);
    a.emit(thumb::immediate8(ImmOp::movs, 3, 0));
    a.branchTo(zeroTest);
    a.bind(zero);
    a.emit(thumb::loadMultiple(false, 1, 0x08));
    a.bind(zeroTest);
    a.emit(thumb::alu(AluOp::cmp, 1, 2));
    a.branchTo(zero, Cond::lo);
    a.branchLink(c.routines.front()); // clock set-up
    // Handed back so the caller can rewrite both halfwords of this BL; labels only patch 16-bit
    // branches.
    mainCall = a.here();
    a.branchLink(a.here()); // patched once main is placed
    // Parks the core should main ever return.
    a.emit(thumb::branchToSelf);
    a.flushLiterals();
}

} // namespace

std::vector<std::uint8_t> synthesizeThumbPayload(const PayloadRequest& request, const ThumbLayout& layout)
{
    const PayloadData data = makePayloadData(request);
    const std::uint32_t end = request.payloadAddress + static_cast<std::uint32_t>(request.payloadSize);
    const std::uint32_t dataAddress = end - static_cast<std::uint32_t>(data.bytes.size());
    const std::uint32_t reset = layout.startAddress & ~1u;
    // Bit 0 of the start address marks Thumb code, and the vector table needs 128-byte alignment.
    // Four routine sizes, 960 bytes, are kept between the reset handler and the data for start-up
    // code and main. The size must be even because gaps are filled in halfwords.
    if ((layout.startAddress & 1u) == 0 || layout.vectorTableAddress % 128 != 0 ||
        layout.vectorTableAddress < request.payloadAddress || reset <= layout.vectorTableAddress ||
        reset + 4 * maxRoutineBytes > dataAddress || request.payloadSize % 2 != 0)
        throw std::invalid_argument("Thumb layout does not fit the payload");

    CodeBuffer buffer(request.payloadAddress);
    ThumbAssembler a(buffer);
    Rng rng(request.key);
    Context c{a, rng, request, {}};

    buffer.fill(layout.vectorTableAddress - request.payloadAddress, 0);
    const std::uint32_t table = a.here();
    // Reserved now and patched later, because the handler addresses are not known until the
    // handlers are emitted.
    buffer.fill(4 * (systemVectors + layout.interruptCount), 0);
    std::vector<std::uint32_t> vectors = emitHandlers(c, layout.interruptCount);
    // Stops while a largest routine would still fit, then leaves fill the rest so that the reset
    // handler lands exactly on its fixed address.
    while (a.here() + maxRoutineBytes + 16 < reset)
        emitRoutine(c);
    if (a.here() > reset)
        throw std::invalid_argument("handlers overrun the start address");
    emitLeaves(c, (reset - a.here()) / 2);
    // The stack grows downwards and is decremented before each store, so it starts just past the
    // last RAM word.
    vectors[0] = request.ramBase + request.ramSize; // initial stack pointer
    vectors[1] = layout.startAddress;
    for (std::size_t i = 0; i < vectors.size(); ++i)
        buffer.patch32(table + 4 * static_cast<std::uint32_t>(i), vectors[i]);

    std::uint32_t mainCall = 0;
    emitReset(c, data, dataAddress, mainCall);
    // Two routine sizes are held back: one for the routine about to be emitted, one for main,
    // which takes 22 bytes.
    while (a.here() + 2 * maxRoutineBytes < dataAddress)
        emitRoutine(c);

    // main: interrupts on, then serve the host, sleeping between requests.
    const std::uint32_t mainAddress = a.here();
    // Encoded for the address of the waiting call in the reset handler, not for the current
    // position.
    const std::uint32_t pair = thumb::branchLink(mainCall, mainAddress);
    buffer.patch16(mainCall, static_cast<std::uint16_t>(pair));
    buffer.patch16(mainCall + 2, static_cast<std::uint16_t>(pair >> 16));
    a.emit(thumb::cpsieI);
    const std::uint32_t loop = a.here();
    for (int i = 0; i < 4; ++i)
        a.branchLink(pickRoutine(c));
    a.emit(thumb::wfi);
    a.branchTo(loop);

    // Pads up to the data block so that it ends exactly with the payload; the copy source set in
    // emitReset depends on this position.
    emitLeaves(c, (dataAddress - a.here()) / 2);
    buffer.putBytes(data.bytes.data(), data.bytes.size());
    if (buffer.size() != request.payloadSize)
        throw std::logic_error("Thumb payload size mismatch");
    return buffer.bytes();
}

} // namespace imagegen
