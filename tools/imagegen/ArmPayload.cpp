// Lays out an ARM firmware the way a classic ARM7/ARM9 probe build looks: vectors, handlers,
// reset code that sets up the mode stacks and RAM, then the application's routines.
#include "ArmPayload.h"

#include <stdexcept>

#include "ArmAssembler.h"
#include "CodeBuffer.h"
#include "Rng.h"

namespace imagegen {

namespace {

using arm::Op;

// Generates a complete ARM firmware image from a request: vector table, exception handlers, reset
// code, random routines, a main loop, filler leaves and finally the data block. Everything is
// emitted in address order through one ArmAssembler, and Context carries that assembler, the
// random generator and the start addresses of finished routines. Routines call only ones already
// finished, so calls cannot recurse. The data position is fixed from the payload size first, and
// the code is then grown to meet it exactly.
constexpr std::uint16_t r4to7Lr = 0x40F0;  // {r4-r7, lr}
// Pops the saved lr straight into pc, so the pop both restores r4-r7 and returns.
constexpr std::uint16_t r4to7Pc = 0x80F0;  // {r4-r7, pc}
// Upper bound enforced by emitRoutine() and relied on by synthesizeArmPayload() when it decides
// whether another routine still fits.
constexpr std::uint32_t maxRoutineBytes = 640;

// Peripheral register blocks the routines poke at (interrupt controller, timers, SPI, GPIO, USB).
constexpr std::uint32_t peripheralBases[] = {0xFFFFF000u, 0xFFFA0000u, 0xFFFE0000u, 0xFFFFF400u,
                                             0xFFFB0000u, 0xFFFFFD00u, 0xFFFFFC00u};

struct Context {
    ArmAssembler& a;
    Rng& rng;
    const PayloadRequest& request;
    std::vector<std::uint32_t> routines;
};

// Fills every slot but handlers[0], which the caller sets to the reset code.
void emitExceptionHandlers(Context& c, std::uint32_t (&handlers)[8])
{
    ArmAssembler& a = c.a;
    for (int vector : {1, 2, 3, 4, 5, 7}) { // undefined, SWI, aborts, reserved, FIQ: park the core
        handlers[vector] = a.here();
        a.branchTo(a.here());
    }
    handlers[6] = a.here(); // IRQ: dispatch through the interrupt controller's vector register
    a.emit(arm::push(0x500F));                       // {r0-r3, r12, lr}
    a.loadConstant(0, 0xFFFFF100u);
    a.emit(arm::loadStore(true, false, 0, 0, 0));    // LDR r0, [r0]
    // Reading pc gives this instruction's address plus 8, which is the pop after the BX, so the
    // called handler returns there.
    a.emit(arm::dpReg(Op::mov, false, arm::lr, 0, arm::pc)); // MOV lr, pc
    a.emit(arm::bx(0));
    a.emit(arm::pop(0x500F));
    a.emit(arm::returnFromIrq);
    // The pool sits behind the exception return, where execution cannot run into it.
    a.flushLiterals();
}

void emitReset(Context& c, const PayloadData& data, std::uint32_t dataAddress, ArmAssembler::Label& main)
{
    ArmAssembler& a = c.a;
    const std::uint32_t stackTop = c.request.ramBase + c.request.ramSize;
    a.loadConstant(0, stackTop);
    // Mode stacks, all with IRQ and FIQ masked: UND, ABT, FIQ, IRQ, SVC, then SYS for the application.
    const std::uint32_t modes[] = {0xDB, 0xD7, 0xD1, 0xD2, 0xD3};
    const std::uint32_t sizes[] = {0x40, 0x40, 0x80, 0x200, 0x100};
    // r0 walks down from the top of RAM while each mode's banked sp takes its current value. The
    // sizes add up to 0x400, so IRQ starts at stackTop - 0x100, SVC at stackTop - 0x300 and the
    // SYS stack at stackTop - 0x400.
    for (std::size_t i = 0; i < 5; ++i) {
        a.emit(arm::msrControl(modes[i]));
        a.emit(arm::dpReg(Op::mov, false, arm::sp, 0, 0));
        a.emit(arm::dpImm(Op::sub, false, 0, 0, sizes[i]));
    }
    // SYS mode with the IRQ and FIQ mask bits clear, so interrupts are enabled from here on, after
    // their stacks exist.
    a.emit(arm::msrControl(0x1F));
    a.emit(arm::dpReg(Op::mov, false, arm::sp, 0, 0));

    // Copy the initialised data to RAM, then clear what follows it.
    const std::uint32_t ramData = c.request.ramBase;
    const auto copied = static_cast<std::uint32_t>(data.initialisedDataSize);
    a.loadConstant(1, dataAddress + static_cast<std::uint32_t>(data.initialisedDataOffset));
    a.loadConstant(2, ramData);
    a.loadConstant(3, ramData + copied);
    ArmAssembler::Label copy;
    a.bind(copy);
    // The compare needs the S bit, as without it this opcode encodes a different instruction.
    // Loads and stores leave the flags alone, so this one compare governs the load, the store and
    // the branch; an empty range copies nothing.
    a.emit(arm::dpReg(Op::cmp, true, 0, 2, 3));
    a.emit(arm::loadStore(true, false, 0, 1, 4, false, false, Cond::lo));  // LDRLO r0, [r1], #4
    a.emit(arm::loadStore(false, false, 0, 2, 4, false, false, Cond::lo)); // STRLO r0, [r2], #4
    a.branchTo(copy, Cond::lo);
    a.emit(arm::dpImm(Op::mov, false, 0, 0, 0));
    // r2 is not reloaded: it already points just past the copied data, where clearing starts.
    a.loadConstant(1, ramData + copied + data.zeroedDataSize);
    ArmAssembler::Label zero;
    a.bind(zero);
    a.emit(arm::dpReg(Op::cmp, true, 0, 2, 1));
    a.emit(arm::loadStore(false, false, 0, 2, 4, false, false, Cond::lo));
    a.branchTo(zero, Cond::lo);
    // main is still unbound here; synthesizeArmPayload() binds it after the routines, which
    // patches this call.
    a.branchTo(main, Cond::al, true);
    a.branchTo(a.here());
    a.flushLiterals();
}

// Counts back from the newest routine: with 20 routines, back 3 gives index 16. The list must not
// be empty, which emitBlock() checks before calling.
std::uint32_t pickRoutine(Context& c)
{
    // Mostly recent neighbours, like code that calls its own module's helpers.
    const auto n = static_cast<std::uint32_t>(c.routines.size());
    const std::uint32_t back = c.rng.chance(70) ? c.rng.below(n < 12 ? n : 12) : c.rng.below(n);
    return c.routines[n - 1 - back];
}

// Emits exactly count instructions, which emitLeaves() depends on. They write only r0-r3 and leave
// the flags alone, so the values a routine keeps in r4-r7 survive.
void emitArithmetic(Context& c, int count)
{
    static const Op ops[] = {Op::add, Op::sub, Op::and_, Op::orr, Op::eor, Op::bic, Op::mov, Op::rsb};
    for (int i = 0; i < count; ++i) {
        const Op op = ops[c.rng.below(8)];
        const unsigned rd = c.rng.below(4);
        const unsigned rn = c.rng.chance(50) ? 6 : c.rng.below(4);
        // An 8-bit value shifted left by 0, 2, 4 or 6 has a rotated form in every case, so dpImm()
        // cannot reject it.
        if (c.rng.chance(50))
            c.a.emit(arm::dpImm(op, false, rd, op == Op::mov ? 0 : rn, c.rng.below(256) << (2 * c.rng.below(4))));
        else
            c.a.emit(arm::dpReg(op, false, rd, op == Op::mov ? 0 : rn, c.rng.below(4),
                                static_cast<arm::Shift>(c.rng.below(3)), c.rng.below(8)));
    }
}

void emitBlock(Context& c)
{
    ArmAssembler& a = c.a;
    // Both draws happen for every block, even where the chosen case ignores them; moving them into
    // the cases would shift all later draws. A single bit can always be encoded as an immediate.
    const std::uint32_t reg = 4 * c.rng.below(64);
    const std::uint32_t bit = 1u << c.rng.below(32);
    switch (c.rng.below(6)) {
    case 0:
        emitArithmetic(c, static_cast<int>(c.rng.between(1, 4)));
        break;
    case 1: // read-modify-write of a peripheral register
        a.emit(arm::loadStore(true, false, 0, 4, static_cast<int>(reg)));
        a.emit(arm::dpImm(c.rng.chance(50) ? Op::orr : Op::bic, false, 0, 0, bit));
        a.emit(arm::loadStore(false, false, 0, 4, static_cast<int>(reg)));
        break;
    case 2:
        if (c.routines.empty())
            return emitArithmetic(c, 2);
        // Passes r6, the caller's own first argument, in r0 and a small number in r1.
        a.emit(arm::dpReg(Op::mov, false, 0, 0, 6));
        a.emit(arm::dpImm(Op::mov, false, 1, 0, c.rng.below(32)));
        a.branchTo(pickRoutine(c), Cond::al, true);
        break;
    case 3: { // loop over a RAM table
        ArmAssembler::Label loop;
        a.emit(arm::dpImm(Op::mov, false, 7, 0, c.rng.between(2, 64)));
        a.bind(loop);
        // Post-indexed, so r5 itself advances by 4 per pass and stays advanced for later blocks of
        // the same routine.
        a.emit(arm::loadStore(true, false, 0, 5, 4, false));
        emitArithmetic(c, static_cast<int>(c.rng.between(1, 2)));
        a.emit(arm::dpImm(Op::sub, true, 7, 7, 1));
        a.branchTo(loop, Cond::ne);
        break;
    }
    case 4: { // guarded statement
        ArmAssembler::Label skip;
        a.emit(arm::dpImm(Op::cmp, true, 0, 6, c.rng.below(16)));
        a.branchTo(skip, c.rng.chance(50) ? Cond::ne : Cond::hi);
        emitArithmetic(c, static_cast<int>(c.rng.between(1, 3)));
        a.emit(arm::loadStore(false, c.rng.chance(30), 0, 5, static_cast<int>(c.rng.below(64))));
        a.bind(skip);
        break;
    }
    default: { // wait for a status bit
        ArmAssembler::Label poll;
        a.bind(poll);
        a.emit(arm::loadStore(true, false, 0, 4, static_cast<int>(reg)));
        a.emit(arm::dpImm(Op::tst, true, 0, 0, bit));
        a.branchTo(poll, Cond::eq);
        break;
    }
    }
}

// Sets up the registers that emitBlock() expects: r4 a peripheral base, r5 a RAM pointer, r6 the
// incoming r0; r7 is left for loop counters.
void emitRoutine(Context& c)
{
    ArmAssembler& a = c.a;
    const std::uint32_t start = a.here();
    a.emit(arm::push(r4to7Lr));
    a.loadConstant(4, peripheralBases[c.rng.below(std::size(peripheralBases))]);
    // Dividing by 8 but scaling by 4 keeps the pointer word-aligned relative to ramBase and in the
    // lower half of RAM: a size of 0x10000 gives offsets up to 0x7FFC.
    a.loadConstant(5, c.request.ramBase + 4 * c.rng.below(c.request.ramSize / 8));
    a.emit(arm::dpReg(Op::mov, false, 6, 0, 0));
    const std::uint32_t blocks = c.rng.between(2, 7);
    for (std::uint32_t i = 0; i < blocks; ++i)
        emitBlock(c);
    a.emit(arm::dpReg(Op::mov, false, 0, 0, c.rng.chance(50) ? 6u : 0u));
    a.emit(arm::pop(r4to7Pc));
    a.flushLiterals();
    if (a.here() - start > maxRoutineBytes)
        throw std::logic_error("routine larger than planned");
    // Registered only once complete, so a routine can never pick itself as a call target.
    c.routines.push_back(start);
}

// Short leaf routines that fill `words` words exactly.
void emitLeaves(Context& c, std::uint32_t words)
{
    while (words > 0) {
        std::uint32_t n = words <= 40 ? words : c.rng.between(6, 30);
        if (words - n == 1)
            ++n;
        if (n == 1) {
            c.a.emit(arm::nop);
        } else {
            c.a.emit(arm::push(0x4010)); // {r4, lr}
            // The push and pop take two of the n words: n = 5 gives three arithmetic instructions
            // between them. A single leftover word has no room for the pair and becomes a nop.
            emitArithmetic(c, static_cast<int>(n - 2));
            c.a.emit(arm::pop(0x8010));
        }
        words -= n;
    }
}

} // namespace

std::vector<std::uint8_t> synthesizeArmPayload(const PayloadRequest& request)
{
    if (request.payloadSize % 4 != 0)
        throw std::invalid_argument("ARM payload size must be a multiple of 4");
    const PayloadData data = makePayloadData(request);
    if (data.bytes.size() + 4 * maxRoutineBytes > request.payloadSize)
        throw std::invalid_argument("ARM payload too small");
    // The data block ends flush with the payload: size 0x8000 with 0x1000 bytes of data puts it at
    // offset 0x7000.
    const std::uint32_t dataAddress =
        request.payloadAddress + static_cast<std::uint32_t>(request.payloadSize - data.bytes.size());

    CodeBuffer buffer(request.payloadAddress);
    ArmAssembler a(buffer);
    Rng rng(request.key);
    Context c{a, rng, request, {}};

    // The vector at offset 4*i reads from 4*i + 8 + 0x18, which is 4*i + 0x20, its own slot in the
    // table right behind the eight vectors. Nothing may be emitted between the two.
    for (int i = 0; i < 8; ++i)
        a.emit(arm::ldrPcVector);
    const std::uint32_t table = a.here();
    for (int i = 0; i < 8; ++i)
        a.emit(0);
    std::uint32_t handlers[8] = {};
    emitExceptionHandlers(c, handlers);
    ArmAssembler::Label main;
    handlers[0] = a.here();
    emitReset(c, data, dataAddress, main);
    // The handler addresses are known only now, so the zero words emitted earlier are replaced.
    for (std::uint32_t i = 0; i < 8; ++i)
        buffer.patch32(table + 4 * i, handlers[i]);

    // One routine limit covers the routine about to be emitted, the other stays free for main and
    // the leaves.
    while (a.here() + 2 * maxRoutineBytes < dataAddress)
        emitRoutine(c);

    // main: bring the modules up, then serve the host forever.
    a.bind(main);
    for (std::size_t i = 0; i < 4; ++i)
        a.branchTo(c.routines[i], Cond::al, true);
    ArmAssembler::Label loop;
    a.bind(loop);
    for (int i = 0; i < 5; ++i)
        a.branchTo(pickRoutine(c), Cond::al, true);
    a.branchTo(loop);

    emitLeaves(c, (dataAddress - a.here()) / 4);
    buffer.putBytes(data.bytes.data(), data.bytes.size());
    // Also catches a gap that is not a whole number of words, since the division by 4 above drops
    // the remainder.
    if (buffer.size() != request.payloadSize)
        throw std::logic_error("ARM payload size mismatch");
    return buffer.bytes();
}

} // namespace imagegen
