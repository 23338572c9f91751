// ARM instruction encodings as in the architecture's A32 tables, and the assembler around them.
#include "ArmAssembler.h"

#include <map>
#include <stdexcept>

namespace imagegen {
namespace arm {

namespace {

// Packs operands into 32-bit ARM instruction words and, on top of that, emits them into a
// CodeBuffer with labels and literal pools. The encoders in namespace arm hold no state; their
// range checks throw std::invalid_argument. Where an address is not known yet, the assembler emits
// a complete placeholder word, remembers where it sits and later rewrites it in place. Forward
// branches therefore need a later bind(), and pending constants need a flushLiterals() within
// reach of a 12-bit offset.
std::uint32_t condBits(Cond cond)
{
    return static_cast<std::uint32_t>(cond) << 28;
}

void checkRegister(unsigned r)
{
    if (r > 15)
        throw std::invalid_argument("register out of range");
}

std::uint32_t rotateLeft(std::uint32_t v, unsigned n)
{
    n &= 31;
    return n == 0 ? v : (v << n) | (v >> (32 - n));
}

} // namespace

// The CPU rotates an 8-bit value right by twice the 4-bit field, so rotating left by the same
// amount must leave at most 0xFF. The smallest rotation wins: 0xFF000000 becomes 0xFF at rot 4 and
// yields 0x4FF, while 0x101 fits none of the sixteen and yields nullopt.
std::optional<std::uint32_t> rotatedImmediate(std::uint32_t value)
{
    for (std::uint32_t rot = 0; rot < 16; ++rot) {
        const std::uint32_t imm8 = rotateLeft(value, rot * 2);
        if (imm8 <= 0xFF)
            return (rot << 8) | imm8;
    }
    return std::nullopt;
}

std::uint32_t dpImm(Op op, bool setFlags, unsigned rd, unsigned rn, std::uint32_t value, Cond cond)
{
    checkRegister(rd);
    checkRegister(rn);
    const auto imm = rotatedImmediate(value);
    if (!imm)
        throw std::invalid_argument("immediate has no rotated form");
    return condBits(cond) | (1u << 25) | (static_cast<std::uint32_t>(op) << 21) | (setFlags ? 1u << 20 : 0u) |
           (rn << 16) | (rd << 12) | *imm;
}

std::uint32_t dpReg(Op op, bool setFlags, unsigned rd, unsigned rn, unsigned rm, Shift shift, unsigned amount,
                    Cond cond)
{
    checkRegister(rd);
    checkRegister(rn);
    checkRegister(rm);
    if (amount > 31)
        throw std::invalid_argument("shift amount out of range");
    return condBits(cond) | (static_cast<std::uint32_t>(op) << 21) | (setFlags ? 1u << 20 : 0u) | (rn << 16) |
           (rd << 12) | (amount << 7) | (static_cast<std::uint32_t>(shift) << 5) | rm;
}

// The sign of the offset goes into the U bit and only its magnitude into the low 12 bits, so -4 is
// stored as 4 with U clear. With preIndex false the instruction updates rn by itself, which is why
// post-indexed callers leave writeBack false.
std::uint32_t loadStore(bool load, bool byte, unsigned rd, unsigned rn, int offset, bool preIndex, bool writeBack,
                        Cond cond)
{
    checkRegister(rd);
    checkRegister(rn);
    const bool up = offset >= 0;
    const auto magnitude = static_cast<std::uint32_t>(up ? offset : -offset);
    if (magnitude > 0xFFF)
        throw std::invalid_argument("load/store offset out of range");
    return condBits(cond) | (1u << 26) | (preIndex ? 1u << 24 : 0u) | (up ? 1u << 23 : 0u) |
           (byte ? 1u << 22 : 0u) | (writeBack ? 1u << 21 : 0u) | (load ? 1u << 20 : 0u) | (rn << 16) |
           (rd << 12) | magnitude;
}

std::uint32_t loadStoreHalf(bool load, unsigned rd, unsigned rn, int offset, Cond cond)
{
    checkRegister(rd);
    checkRegister(rn);
    const bool up = offset >= 0;
    const auto magnitude = static_cast<std::uint32_t>(up ? offset : -offset);
    if (magnitude > 0xFF)
        throw std::invalid_argument("halfword offset out of range");
    // The 8-bit offset is split around the fixed 0xB0 marker: 0x5A puts 5 in bits 8-11 and 0xA in
    // bits 0-3, giving 0x5BA in the low bits.
    return condBits(cond) | (1u << 24) | (up ? 1u << 23 : 0u) | (1u << 22) | (load ? 1u << 20 : 0u) |
           (rn << 16) | (rd << 12) | ((magnitude & 0xF0u) << 4) | 0xB0u | (magnitude & 0x0Fu);
}

std::uint32_t push(std::uint16_t registers)
{
    return 0xE92D0000u | registers;
}

std::uint32_t pop(std::uint16_t registers)
{
    return 0xE8BD0000u | registers;
}

std::uint32_t branch(Cond cond, bool link, std::uint32_t from, std::uint32_t to)
{
    // The PC reads as the branch's own address plus 8. A branch to itself has delta -8, stored as
    // -2 words, so an unconditional one becomes 0xEAFFFFFE. The 64-bit arithmetic keeps the
    // subtraction from wrapping before the range check.
    const std::int64_t delta = static_cast<std::int64_t>(to) - (static_cast<std::int64_t>(from) + 8);
    if (delta % 4 != 0 || delta < -(1ll << 25) || delta >= (1ll << 25))
        throw std::invalid_argument("branch target out of range");
    const auto field = static_cast<std::uint32_t>(delta / 4) & 0x00FFFFFFu;
    return condBits(cond) | (0x5u << 25) | (link ? 1u << 24 : 0u) | field;
}

std::uint32_t bx(unsigned rm, Cond cond)
{
    checkRegister(rm);
    return condBits(cond) | 0x012FFF10u | rm;
}

std::uint32_t msrControl(std::uint32_t mode)
{
    if (mode > 0xFF)
        throw std::invalid_argument("mode out of range");
    return 0xE321F000u | mode;
}

std::uint32_t mrsCpsr(unsigned rd)
{
    checkRegister(rd);
    return 0xE10F0000u | (rd << 12);
}

std::uint32_t mul(unsigned rd, unsigned rm, unsigned rs, bool setFlags)
{
    checkRegister(rd);
    checkRegister(rm);
    checkRegister(rs);
    // MUL has its destination in bits 16-19, where the data processing forms keep rn.
    return 0xE0000090u | (setFlags ? 1u << 20 : 0u) | (rd << 16) | (rs << 8) | rm;
}

std::uint32_t swi(std::uint32_t number)
{
    return 0xEF000000u | (number & 0x00FFFFFFu);
}

} // namespace arm

void ArmAssembler::branchTo(std::uint32_t target, Cond cond, bool link)
{
    emit(arm::branch(cond, link, here(), target));
}

void ArmAssembler::branchTo(Label& label, Cond cond, bool link)
{
    if (label.bound) {
        branchTo(label.address, cond, link);
        return;
    }
    // The address must be recorded before emit() moves here() past the branch.
    label.branchesFrom.push_back(here());
    // Placeholder keeps condition and link bits; the offset is filled in by bind().
    emit(arm::branch(cond, link, here(), here() + 8));
}

void ArmAssembler::bind(Label& label)
{
    label.address = here();
    label.bound = true;
    for (std::uint32_t from : label.branchesFrom) {
        const std::uint32_t old = buffer_.get32(from);
        const std::uint32_t fresh = arm::branch(Cond::al, false, from, label.address);
        // Only the low 24 offset bits come from the fresh encoding, so the condition and link
        // passed to it do not matter; the original ones survive in the top byte.
        buffer_.patch32(from, (old & 0xFF000000u) | (fresh & 0x00FFFFFFu));
    }
    label.branchesFrom.clear();
}

void ArmAssembler::loadConstant(unsigned rd, std::uint32_t value, Cond cond)
{
    if (arm::rotatedImmediate(value)) {
        emit(arm::dpImm(arm::Op::mov, false, rd, 0, value, cond));
        return;
    }
    // MVN writes the complement of its operand, which covers values such as 0xFFFFFFF0 (stored as
    // 0xF) without a pool entry.
    if (arm::rotatedImmediate(~value)) {
        emit(arm::dpImm(arm::Op::mvn, false, rd, 0, ~value, cond));
        return;
    }
    // The load goes out with offset 0; its condition and rd stay in the word, where
    // flushLiterals() reads them back.
    pending_.push_back({here(), value});
    emit(arm::loadStore(true, false, rd, arm::pc, 0, true, false, cond));
}

void ArmAssembler::flushLiterals()
{
    std::map<std::uint32_t, std::uint32_t> placed; // value -> address, shared by equal loads
    for (const PendingLiteral& literal : pending_) {
        auto it = placed.find(literal.value);
        if (it == placed.end()) {
            it = placed.emplace(literal.value, here()).first;
            emit(literal.value);
        }
        const std::uint32_t old = buffer_.get32(literal.loadAddress);
        // The offset also counts from the load's address plus 8: a load at 0x100 with its literal
        // at 0x120 gets 0x18. loadStore() throws once the distance exceeds 0xFFF, so long code
        // needs a flush in between.
        const int offset = static_cast<int>(it->second) - static_cast<int>(literal.loadAddress + 8);
        const auto cond = static_cast<Cond>(old >> 28);
        const unsigned rd = (old >> 12) & 0xFu;
        buffer_.patch32(literal.loadAddress, arm::loadStore(true, false, rd, arm::pc, offset, true, false, cond));
    }
    pending_.clear();
}

} // namespace imagegen
