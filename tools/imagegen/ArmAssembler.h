// ARM (32-bit) instruction encodings and a small assembler with labels and literal pools.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "CodeBuffer.h"

namespace imagegen {

enum class Cond : std::uint32_t { eq, ne, hs, lo, mi, pl, vs, vc, hi, ls, ge, lt, gt, le, al };

namespace arm {

enum class Op : std::uint32_t { and_, eor, sub, rsb, add, adc, sbc, rsc, tst, teq, cmp, cmn, orr, mov, bic, mvn };
enum class Shift : std::uint32_t { lsl, lsr, asr, ror };

inline constexpr unsigned sp = 13, lr = 14, pc = 15;

// The 12-bit rotated form of `value`, if it has one.
std::optional<std::uint32_t> rotatedImmediate(std::uint32_t value);

// Data processing with an immediate (must be encodable) or a shifted register.
std::uint32_t dpImm(Op op, bool setFlags, unsigned rd, unsigned rn, std::uint32_t value, Cond cond = Cond::al);
std::uint32_t dpReg(Op op, bool setFlags, unsigned rd, unsigned rn, unsigned rm, Shift shift = Shift::lsl,
                    unsigned amount = 0, Cond cond = Cond::al);
// LDR/STR (byte when `byte`) with a 12-bit offset; `preIndex`/`writeBack` as in the P and W bits.
std::uint32_t loadStore(bool load, bool byte, unsigned rd, unsigned rn, int offset, bool preIndex = true,
                        bool writeBack = false, Cond cond = Cond::al);
std::uint32_t loadStoreHalf(bool load, unsigned rd, unsigned rn, int offset, Cond cond = Cond::al);
std::uint32_t push(std::uint16_t registers); // STMDB sp!, {...}
std::uint32_t pop(std::uint16_t registers);  // LDMIA sp!, {...}
std::uint32_t branch(Cond cond, bool link, std::uint32_t from, std::uint32_t to);
std::uint32_t bx(unsigned rm, Cond cond = Cond::al);
std::uint32_t msrControl(std::uint32_t mode);  // MSR CPSR_c, #mode
std::uint32_t mrsCpsr(unsigned rd);
std::uint32_t mul(unsigned rd, unsigned rm, unsigned rs, bool setFlags = false);
std::uint32_t swi(std::uint32_t number);
inline constexpr std::uint32_t ldrPcVector = 0xE59FF018u; // LDR PC, [PC, #0x18]
inline constexpr std::uint32_t returnFromIrq = 0xE25EF004u; // SUBS PC, LR, #4
inline constexpr std::uint32_t nop = 0xE1A00000u;          // MOV R0, R0

} // namespace arm

// Emits ARM code into a buffer; forward branches and literal loads are patched later.
class ArmAssembler {
public:
    struct Label {
        std::uint32_t address = 0;
        bool bound = false;
        std::vector<std::uint32_t> branchesFrom;
    };

    explicit ArmAssembler(CodeBuffer& buffer) : buffer_(buffer) {}

    CodeBuffer& buffer() { return buffer_; }
    std::uint32_t here() const { return buffer_.here(); }
    void emit(std::uint32_t word) { buffer_.put32(word); }

    void branchTo(std::uint32_t target, Cond cond = Cond::al, bool link = false);
    void branchTo(Label& label, Cond cond = Cond::al, bool link = false);
    void bind(Label& label);
    // MOV when the value has an immediate form, else LDR from the next literal pool.
    void loadConstant(unsigned rd, std::uint32_t value, Cond cond = Cond::al);
    // Places the pending literals here (call after an unconditional return or branch).
    void flushLiterals();
    bool hasPendingLiterals() const { return !pending_.empty(); }

private:
    struct PendingLiteral {
        std::uint32_t loadAddress;
        std::uint32_t value;
    };

    CodeBuffer& buffer_;
    std::vector<PendingLiteral> pending_;
};

} // namespace imagegen
