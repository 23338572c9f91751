// Thumb encodings as in the architecture's T32 tables, and the assembler around them.
#include "ThumbAssembler.h"

#include <map>
#include <stdexcept>

namespace imagegen {
namespace thumb {

namespace {

// Low registers fill three-bit fields, so a larger number would spill into the neighbouring field.
void checkLow(unsigned r)
{
    if (r > 7)
        throw std::invalid_argument("low register expected");
}

std::uint16_t u16(std::uint32_t v)
{
    return static_cast<std::uint16_t>(v);
}

// Branch offsets count from the instruction's address plus 4, the PC value Thumb code sees. The
// 64-bit arithmetic keeps backward distances negative: a branch to itself gives -4.
std::int64_t branchDelta(std::uint32_t from, std::uint32_t to)
{
    return static_cast<std::int64_t>(to) - (static_cast<std::int64_t>(from) + 4);
}

} // namespace

// The numeric order of ImmOp is the opcode field, so its members must not be reordered. ADDS r1,
// #5 becomes 0x3105.
std::uint16_t immediate8(ImmOp op, unsigned rd, std::uint32_t imm8)
{
    checkLow(rd);
    if (imm8 > 0xFF)
        throw std::invalid_argument("immediate out of range");
    return u16(0x2000u | (static_cast<std::uint32_t>(op) << 11) | (rd << 8) | imm8);
}

// AluOp's order is likewise the four-bit opcode. rdn is the first operand and, except for the
// compare and test operations, the destination: CMP r1, r2 becomes 0x4291.
std::uint16_t alu(AluOp op, unsigned rdn, unsigned rm)
{
    checkLow(rdn);
    checkLow(rm);
    return u16(0x4000u | (static_cast<std::uint32_t>(op) << 6) | (rm << 3) | rdn);
}

std::uint16_t addSubRegister(bool subtract, unsigned rd, unsigned rn, unsigned rm)
{
    checkLow(rd);
    checkLow(rn);
    checkLow(rm);
    return u16((subtract ? 0x1A00u : 0x1800u) | (rm << 6) | (rn << 3) | rd);
}

// A right shift by 0 is refused because LSRS reads a zero amount field as 32.
std::uint16_t shiftImmediate(bool right, unsigned rd, unsigned rm, unsigned amount)
{
    checkLow(rd);
    checkLow(rm);
    if (amount > 31 || (right && amount == 0))
        throw std::invalid_argument("shift amount out of range");
    return u16((right ? 0x0800u : 0x0000u) | (amount << 6) | (rm << 3) | rd);
}

// The destination's top bit is stored apart from its lower three, in bit 7, while rm stays whole
// in bits 3 to 6. MOV r8, r0 becomes 0x4680.
std::uint16_t movHigh(unsigned rd, unsigned rm)
{
    if (rd > 15 || rm > 15)
        throw std::invalid_argument("register out of range");
    return u16(0x4600u | ((rd & 8u) << 4) | (rm << 3) | (rd & 7u));
}

std::uint16_t bx(unsigned rm)
{
    if (rm > 15)
        throw std::invalid_argument("register out of range");
    return u16(0x4700u | (rm << 3));
}

// The five-bit offset field counts units of the access size, which allows up to 124 bytes for
// words, 62 for halfwords and 31 for bytes. The switch rejects other sizes first, so the division
// below never sees zero.
std::uint16_t loadStore(bool load, unsigned size, unsigned rt, unsigned rn, unsigned offset)
{
    checkLow(rt);
    checkLow(rn);
    std::uint32_t base = 0;
    switch (size) {
    case 4: base = 0x6000u; break;
    case 1: base = 0x7000u; break;
    case 2: base = 0x8000u; break;
    default: throw std::invalid_argument("access size must be 1, 2 or 4");
    }
    if (offset % size != 0 || offset / size > 31)
        throw std::invalid_argument("offset out of range");
    return u16(base | (load ? 0x0800u : 0u) | ((offset / size) << 6) | (rn << 3) | rt);
}

// The base is the PC rounded down to a word, so a load at 0x102 counts from 0x104 and a literal at
// 0x10C is stored as 2. Only literals at or after that base can be reached.
std::uint16_t loadLiteral(unsigned rt, std::uint32_t from, std::uint32_t literal)
{
    checkLow(rt);
    const std::uint32_t pcBase = (from + 4) & ~3u;
    if (literal % 4 != 0 || literal < pcBase || literal - pcBase > 1020)
        throw std::invalid_argument("literal out of range");
    return u16(0x4800u | (rt << 8) | ((literal - pcBase) / 4));
}

std::uint16_t push(std::uint8_t lowRegisters, bool withLr)
{
    return u16(0xB400u | (withLr ? 0x100u : 0u) | lowRegisters);
}

std::uint16_t pop(std::uint8_t lowRegisters, bool withPc)
{
    return u16(0xBC00u | (withPc ? 0x100u : 0u) | lowRegisters);
}

// The base register advances by 4 for each register listed; a load that also lists rn leaves the
// loaded value there instead.
std::uint16_t loadMultiple(bool load, unsigned rn, std::uint8_t lowRegisters)
{
    checkLow(rn);
    return u16((load ? 0xC800u : 0xC000u) | (rn << 8) | lowRegisters);
}

std::uint16_t stackAdjust(bool subtract, std::uint32_t bytes)
{
    if (bytes % 4 != 0 || bytes / 4 > 127)
        throw std::invalid_argument("stack adjustment out of range");
    return u16(0xB000u | (subtract ? 0x80u : 0u) | (bytes / 4));
}

// The always condition has no conditional encoding, so it goes to the unconditional form, which
// also reaches further.
std::uint16_t branchConditional(Cond cond, std::uint32_t from, std::uint32_t to)
{
    if (cond == Cond::al)
        return branch(from, to);
    const std::int64_t delta = branchDelta(from, to);
    if (delta % 2 != 0 || delta < -256 || delta > 254)
        throw std::invalid_argument("conditional branch out of range");
    return u16(0xD000u | (static_cast<std::uint32_t>(cond) << 8) | (static_cast<std::uint32_t>(delta / 2) & 0xFFu));
}

std::uint16_t branch(std::uint32_t from, std::uint32_t to)
{
    const std::int64_t delta = branchDelta(from, to);
    if (delta % 2 != 0 || delta < -2048 || delta > 2046)
        throw std::invalid_argument("branch out of range");
    return u16(0xE000u | (static_cast<std::uint32_t>(delta / 2) & 0x7FFu));
}

// The 23-bit signed offset is split: its upper 11 bits go in the first halfword and bits 11 to 1
// in the second. A call from 0x1000 to 0x1100 has offset 0xFC and gives 0xF000, 0xF87E.
std::uint32_t branchLink(std::uint32_t from, std::uint32_t to)
{
    const std::int64_t delta = branchDelta(from, to);
    if (delta % 2 != 0 || delta < -(1ll << 22) || delta >= (1ll << 22))
        throw std::invalid_argument("BL target out of range");
    const auto field = static_cast<std::uint32_t>(delta) & 0x7FFFFFu;
    const std::uint32_t first = 0xF000u | (field >> 12);
    const std::uint32_t second = 0xF800u | ((field >> 1) & 0x7FFu);
    return first | (second << 16);
}

} // namespace thumb

void ThumbAssembler::branchTo(std::uint32_t target, Cond cond)
{
    emit(thumb::branchConditional(cond, here(), target));
}

void ThumbAssembler::branchTo(Label& label, Cond cond)
{
    if (label.bound) {
        branchTo(label.address, cond);
        return;
    }
    label.branchesFrom.push_back(here());
    // The placeholder has offset 0, which fits either branch form, and already carries the
    // condition that bind reads back. The real distance is range-checked only in bind.
    emit(thumb::branchConditional(cond, here(), here() + 4));
}

void ThumbAssembler::bind(Label& label)
{
    label.address = here();
    label.bound = true;
    for (std::uint32_t from : label.branchesFrom) {
        const std::uint16_t old = buffer_.get16(from);
        // Top nibble 0xD marks a conditional branch; the unconditional form has 0xE.
        const bool conditional = (old & 0xF000u) == 0xD000u;
        buffer_.patch16(from, conditional
                                  ? thumb::branchConditional(static_cast<Cond>((old >> 8) & 0xFu), from, label.address)
                                  : thumb::branch(from, label.address));
    }
    // Emptied so that the branches just resolved are not patched again.
    label.branchesFrom.clear();
}

void ThumbAssembler::loadConstant(unsigned rt, std::uint32_t value)
{
    if (value <= 0xFF) {
        emit(thumb::immediate8(thumb::ImmOp::movs, rt, value));
        return;
    }
    pending_.push_back({here(), value});
    // Points at the nearest encodable address for now. The register number in this placeholder is
    // what flushLiterals later uses to rebuild the load.
    emit(thumb::loadLiteral(rt, here(), (here() + 4) & ~3u));
}

void ThumbAssembler::flushLiterals()
{
    // Leaving early also avoids a stray padding NOP when nothing is pending.
    if (pending_.empty())
        return;
    if (here() % 4 != 0)
        emit(thumb::nop);
    // Equal values share one word in the pool. The map lives for this call only, so a later pool
    // gets its own copy, within reach of its own loads.
    std::map<std::uint32_t, std::uint32_t> placed;
    for (const PendingLiteral& literal : pending_) {
        auto it = placed.find(literal.value);
        if (it == placed.end()) {
            it = placed.emplace(literal.value, here()).first;
            buffer_.put32(literal.value);
        }
        const unsigned rt = (buffer_.get16(literal.loadAddress) >> 8) & 7u;
        buffer_.patch16(literal.loadAddress, thumb::loadLiteral(rt, literal.loadAddress, it->second));
    }
    pending_.clear();
}

} // namespace imagegen
