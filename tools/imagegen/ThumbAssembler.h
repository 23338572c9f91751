// Thumb instruction encodings (the 16-bit set plus BL) and a small assembler for Cortex-M code.
#pragma once

#include <cstdint>
#include <vector>

#include "ArmAssembler.h"
#include "CodeBuffer.h"

namespace imagegen {
namespace thumb {

enum class AluOp : std::uint16_t { and_, eor, lsl, lsr, asr, adc, sbc, ror, tst, rsb, cmp, cmn, orr, mul, bic, mvn };
enum class ImmOp : std::uint16_t { movs, cmp, adds, subs };

std::uint16_t immediate8(ImmOp op, unsigned rd, std::uint32_t imm8);
std::uint16_t alu(AluOp op, unsigned rdn, unsigned rm);
std::uint16_t addSubRegister(bool subtract, unsigned rd, unsigned rn, unsigned rm);
std::uint16_t shiftImmediate(bool right, unsigned rd, unsigned rm, unsigned amount); // LSLS/LSRS
std::uint16_t movHigh(unsigned rd, unsigned rm);                                     // MOV rd, rm (any registers)
std::uint16_t bx(unsigned rm);
// LDR/STR word, halfword or byte with an immediate offset (scaled by the access size).
std::uint16_t loadStore(bool load, unsigned size, unsigned rt, unsigned rn, unsigned offset);
std::uint16_t loadLiteral(unsigned rt, std::uint32_t from, std::uint32_t literal);
std::uint16_t push(std::uint8_t lowRegisters, bool withLr);
std::uint16_t pop(std::uint8_t lowRegisters, bool withPc);
std::uint16_t loadMultiple(bool load, unsigned rn, std::uint8_t lowRegisters); // LDMIA/STMIA rn!
std::uint16_t stackAdjust(bool subtract, std::uint32_t bytes);                 // ADD/SUB SP, #bytes
std::uint16_t branchConditional(Cond cond, std::uint32_t from, std::uint32_t to);
std::uint16_t branch(std::uint32_t from, std::uint32_t to);
// The two halfwords of BL, first one in the low 16 bits.
std::uint32_t branchLink(std::uint32_t from, std::uint32_t to);

inline constexpr std::uint16_t nop = 0xBF00;
inline constexpr std::uint16_t wfi = 0xBF30;
inline constexpr std::uint16_t cpsidI = 0xB672;
inline constexpr std::uint16_t cpsieI = 0xB662;
inline constexpr std::uint16_t branchToSelf = 0xE7FE;

} // namespace thumb

// Emits Thumb code; conditional forward branches and literal loads are patched later.
class ThumbAssembler {
public:
    struct Label {
        std::uint32_t address = 0;
        bool bound = false;
        std::vector<std::uint32_t> branchesFrom;
    };

    explicit ThumbAssembler(CodeBuffer& buffer) : buffer_(buffer) {}

    CodeBuffer& buffer() { return buffer_; }
    std::uint32_t here() const { return buffer_.here(); }
    void emit(std::uint16_t halfword) { buffer_.put16(halfword); }

    void branchLink(std::uint32_t target) { emitPair(thumb::branchLink(here(), target & ~1u)); }
    void branchTo(std::uint32_t target, Cond cond = Cond::al);
    void branchTo(Label& label, Cond cond = Cond::al);
    void bind(Label& label);
    // MOVS for small values, else LDR from the next literal pool.
    void loadConstant(unsigned rt, std::uint32_t value);
    // Aligns and places the pending literals here (call after a return or branch).
    void flushLiterals();

private:
    struct PendingLiteral {
        std::uint32_t loadAddress;
        std::uint32_t value;
    };

    void emitPair(std::uint32_t pair)
    {
        emit(static_cast<std::uint16_t>(pair));
        emit(static_cast<std::uint16_t>(pair >> 16));
    }

    CodeBuffer& buffer_;
    std::vector<PendingLiteral> pending_;
};

} // namespace imagegen
