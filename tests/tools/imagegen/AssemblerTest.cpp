// ARM and Thumb encodings against the architecture's bit patterns, and label/literal fix-ups.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ArmAssembler.h"
#include "ThumbAssembler.h"

using namespace imagegen;

// Checks the instruction encoders and the two assemblers built on them. The encoder tests compare
// single instructions with fixed words and expect std::invalid_argument for operands that have no
// encoding. The last test drives ArmAssembler and ThumbAssembler over a CodeBuffer, where a
// forward branch and a literal load are emitted before their targets have an address. Binding the
// label and flushing the literals settle those addresses, and the finished words are then read
// back.
TEST(ArmEncoding, MatchesKnownInstructions)
{
    using arm::Op;
    struct Case {
        const char* text;
        std::uint32_t actual;
        std::uint32_t expected;
    };
    // An ARM immediate is 8 bits rotated right by an even count: 0x04000000 is 1 rotated by 6,
    // stored as 0x301. Branches count words from the instruction's address plus 8, so a branch to
    // itself holds -8 / 4 = -2, or 0xFFFFFE, and bl to 0x1000 from 0 holds 0xFF8 / 4 = 0x3FE. The
    // halfword load splits its offset 0x12 into two nibbles, 1 and 2, on either side of the fixed
    // bits.
    const Case cases[] = {
        {"mov r0, #0", arm::dpImm(Op::mov, false, 0, 0, 0), 0xE3A00000u},
        {"sub r0, r0, #0x40", arm::dpImm(Op::sub, false, 0, 0, 0x40), 0xE2400040u},
        {"bic r0, r0, #0x04000000", arm::dpImm(Op::bic, false, 0, 0, 0x04000000u), 0xE3C00301u},
        {"subs r7, r7, #1", arm::dpImm(Op::sub, true, 7, 7, 1), 0xE2577001u},
        {"tst r0, #0x400", arm::dpImm(Op::tst, true, 0, 0, 0x400), 0xE3100B01u},
        {"mov lr, pc", arm::dpReg(Op::mov, false, arm::lr, 0, arm::pc), 0xE1A0E00Fu},
        {"add r1, r6, r1, asr #1", arm::dpReg(Op::add, false, 1, 6, 1, arm::Shift::asr, 1), 0xE08610C1u},
        {"ldr r0, [r1], #4", arm::loadStore(true, false, 0, 1, 4, false), 0xE4910004u},
        {"strlo r0, [r2], #4", arm::loadStore(false, false, 0, 2, 4, false, false, Cond::lo), 0x34820004u},
        {"ldr r0, [pc, #-8]", arm::loadStore(true, false, 0, 15, -8), 0xE51F0008u},
        {"strb r0, [r5, #3]", arm::loadStore(false, true, 0, 5, 3), 0xE5C50003u},
        {"ldrh r1, [r2, #0x12]", arm::loadStoreHalf(true, 1, 2, 0x12), 0xE1D211B2u},
        {"mul r0, r1, r2", arm::mul(0, 1, 2), 0xE0000291u},
        {"bx lr", arm::bx(arm::lr), 0xE12FFF1Eu},
        {"push {r4-r7, lr}", arm::push(0x40F0), 0xE92D40F0u},
        {"pop {r4-r7, pc}", arm::pop(0x80F0), 0xE8BD80F0u},
        {"b .", arm::branch(Cond::al, false, 0x100, 0x100), 0xEAFFFFFEu},
        {"bl .+0x1000", arm::branch(Cond::al, true, 0, 0x1000), 0xEB0003FEu},
        {"bne .-0x18", arm::branch(Cond::ne, false, 0x118, 0x100), 0x1AFFFFF8u},
        {"msr cpsr_c, #0xd3", arm::msrControl(0xD3), 0xE321F0D3u},
        {"mrs r2, cpsr", arm::mrsCpsr(2), 0xE10F2000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.text;
}

TEST(ArmEncoding, RefusesWhatCannotBeEncoded)
{
    // 0x101 spans nine bits, so no rotation of an 8-bit value yields it.
    EXPECT_THROW(arm::dpImm(arm::Op::mov, false, 0, 0, 0x101), std::invalid_argument);
    // The offset field has 12 bits, so 4095 is the largest.
    EXPECT_THROW(arm::loadStore(true, false, 0, 1, 4096), std::invalid_argument);
    // 0x3000000 is beyond the 32 MiB a signed 24-bit word offset reaches; the next target, 2, is
    // not on a word boundary.
    EXPECT_THROW(arm::branch(Cond::al, false, 0, 0x3000000), std::invalid_argument);
    EXPECT_THROW(arm::branch(Cond::al, false, 0, 2), std::invalid_argument);
    EXPECT_THROW(arm::dpReg(arm::Op::add, false, 16, 0, 0), std::invalid_argument);
}

TEST(ThumbEncoding, MatchesKnownInstructions)
{
    using thumb::AluOp;
    using thumb::ImmOp;
    struct Case {
        const char* text;
        std::uint32_t actual;
        std::uint32_t expected;
    };
    // Thumb offsets are stored scaled: 68 for a word load is 17, 4 for a halfword store is 2.
    // Branches count halfwords from the address plus 4, so 0x100 to 0xF2 gives -18 / 2 = -9, or
    // 0xF7. A literal load first rounds that base down to a word: from 0x56A it is 0x56C, and
    // 0x590 lies 36 bytes, 9 words, ahead. The bl pair is one 32-bit value with the first halfword
    // in the low half.
    const Case cases[] = {
        {"movs r0, #0x12", thumb::immediate8(ImmOp::movs, 0, 0x12), 0x2012},
        {"cmp r6, #3", thumb::immediate8(ImmOp::cmp, 6, 3), 0x2E03},
        {"adds r1, #1", thumb::immediate8(ImmOp::adds, 1, 1), 0x3101},
        {"subs r7, #1", thumb::immediate8(ImmOp::subs, 7, 1), 0x3F01},
        {"tst r0, r1", thumb::alu(AluOp::tst, 0, 1), 0x4208},
        {"orrs r0, r1", thumb::alu(AluOp::orr, 0, 1), 0x4308},
        {"cmp r1, r2", thumb::alu(AluOp::cmp, 1, 2), 0x4291},
        {"adds r2, r3, r2", thumb::addSubRegister(false, 2, 3, 2), 0x189A},
        {"lsls r1, r1, #16", thumb::shiftImmediate(false, 1, 1, 16), 0x0409},
        {"mov r6, r0", thumb::movHigh(6, 0), 0x4606},
        {"mov sp, r0", thumb::movHigh(13, 0), 0x4685},
        {"bx lr", thumb::bx(14), 0x4770},
        {"ldr r0, [r4, #68]", thumb::loadStore(true, 4, 0, 4, 68), 0x6C60},
        {"strh r0, [r5, #4]", thumb::loadStore(false, 2, 0, 5, 4), 0x80A8},
        {"ldrb r0, [r5]", thumb::loadStore(true, 1, 0, 5, 0), 0x7828},
        {"ldr r0, [pc, #36]", thumb::loadLiteral(0, 0x56A, 0x590), 0x4809},
        {"push {r4-r7, lr}", thumb::push(0xF0, true), 0xB5F0},
        {"pop {r4-r7, pc}", thumb::pop(0xF0, true), 0xBDF0},
        {"ldmia r0!, {r3}", thumb::loadMultiple(true, 0, 0x08), 0xC808},
        {"sub sp, #16", thumb::stackAdjust(true, 16), 0xB084},
        {"bne .-14", thumb::branchConditional(Cond::ne, 0x100, 0xF2), 0xD1F7},
        {"b .", thumb::branch(0x100, 0x100), 0xE7FE},
        {"bl .+0x1000", thumb::branchLink(0, 0x1000), 0xFFFEF000u},
        {"bl .-0x100", thumb::branchLink(0x100, 0), 0xFF7EF7FFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.text;
}

TEST(ThumbEncoding, RefusesWhatCannotBeEncoded)
{
    // This form has three bits for the register, so r8 is out of reach.
    EXPECT_THROW(thumb::immediate8(thumb::ImmOp::movs, 8, 0), std::invalid_argument);
    // A word offset must be a multiple of 4 and at most 31 * 4 = 124; 2 breaks the first rule and
    // 128 the second.
    EXPECT_THROW(thumb::loadStore(true, 4, 0, 0, 2), std::invalid_argument);
    EXPECT_THROW(thumb::loadStore(true, 4, 0, 0, 128), std::invalid_argument);
    EXPECT_THROW(thumb::loadLiteral(0, 0, 0x402), std::invalid_argument);
    // Literal loads only reach forward, and 0x0F0 lies behind the instruction.
    EXPECT_THROW(thumb::loadLiteral(0, 0x100, 0x0F0), std::invalid_argument);
    // From 0 the offset is 0x1FC, or 508, while a conditional branch reaches 254 bytes forward.
    // The plain branch on the next line reaches 2046 and is asked for 4092.
    EXPECT_THROW(thumb::branchConditional(Cond::eq, 0, 0x200), std::invalid_argument);
    EXPECT_THROW(thumb::branch(0, 0x1000), std::invalid_argument);
}

TEST(Assemblers, ForwardBranchesAndLiteralPoolsArePatched)
{
    CodeBuffer armCode(0x2000);
    ArmAssembler a(armCode);
    ArmAssembler::Label skip;
    a.branchTo(skip, Cond::eq);
    a.loadConstant(4, 0xFFFFFF00u); // MVN form
    a.loadConstant(5, 0x00201234u); // needs the pool
    a.bind(skip);
    a.emit(arm::pop(0x80F0));
    // Flushed after the pop into pc, so execution never runs into the pool's data.
    a.flushLiterals();
    // The label is bound at 0x200C: (0x200C - 0x2000 - 8) / 4 = 1. The pool word lands at 0x2010,
    // exactly where pc reads for the load at 0x2008, hence its offset of 0.
    EXPECT_EQ(armCode.get32(0x2000), 0x0A000001u);                  // beq 0x200C
    EXPECT_EQ(armCode.get32(0x2004), 0xE3E040FFu);                  // mvn r4, #0xFF
    EXPECT_EQ(armCode.get32(0x2008), arm::loadStore(true, false, 5, 15, 0)); // ldr r5, [pc, #0]
    EXPECT_EQ(armCode.get32(0x2010), 0x00201234u);

    // Starting on a halfword that is not word aligned makes the pool need padding, since a literal
    // load can only address whole words.
    CodeBuffer thumbCode(0x08008002);
    ThumbAssembler t(thumbCode);
    ThumbAssembler::Label done;
    t.loadConstant(0, 0x20000000u);
    t.branchTo(done, Cond::ne);
    t.emit(thumb::nop);
    t.bind(done);
    t.emit(thumb::bx(14));
    t.flushLiterals(); // at 0x0800800A: padded to 0x0800800C
    EXPECT_EQ(thumbCode.get16(0x08008002), thumb::loadLiteral(0, 0x08008002, 0x0800800C));
    EXPECT_EQ(thumbCode.get16(0x08008004), thumb::branchConditional(Cond::ne, 0x08008004, 0x08008008));
    EXPECT_EQ(thumbCode.get16(0x0800800A), thumb::nop);
    EXPECT_EQ(thumbCode.get32(0x0800800C), 0x20000000u);
}
