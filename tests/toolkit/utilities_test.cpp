// Toolkit utilities: rotations, bits, buffers, class names and the declared stubs.
#include <gtest/gtest.h>

#include "mox/toolkit.h"

namespace mox {
namespace {

TEST(Utilities, Rotations) {
    const struct {
        uint32_t got, want;
    } cases[] = {
        {ROL(0x80000001u, 1), 0x00000003u},   {ROL(0x12345678u, 0), 0x12345678u},
        {ROL(0x12345678u, 32), 0x12345678u},  {ROR(0x00000003u, 1), 0x80000001u},
        {ROLADD(0x80000000u, 5, 1), 6u},      {RORSUB(1, 1, 1), 0x7FFFFFFFu},
        {ROL(0x80000001u, 33), 0x00000003u},  {ROL(0x00000003u, -1), 0x80000001u},
        {ROLSUB(0, 1, 7), 0xFFFFFFFFu},       {RORADD(0x80000000u, 1, 31), 2u},
        {ROR(0x12345678u, INT32_MIN), 0x12345678u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Utilities, BitsAndBytes) {
    // SwapBits reverses the bit order: 0x12345678 is 0001…1000, and read backwards that is
    // 0x1E6A2C48.
    EXPECT_EQ(SwapBits(1), 0x80000000u);
    EXPECT_EQ(SwapBits(0x0000000Fu), 0xF0000000u);
    EXPECT_EQ(SwapBits(0x12345678u), 0x1E6A2C48u);
    // For 12 (binary 1100) the lowest set bit is 2 and the highest is 3; -5 is read as unsigned,
    // so MSBit gives 31.
    EXPECT_EQ(LSBit(12), 2);
    EXPECT_EQ(MSBit(12), 3);
    EXPECT_EQ(MSBit(-5), 31);
    // Zero gives 0, the same answer as a value with only bit 0 set.
    EXPECT_EQ(LSBit(0), 0);
    EXPECT_EQ(MSBit(0), 0);
    // OneBit returns a bit's index only when exactly one bit is set; 0 and 12 give 0, as does 1.
    EXPECT_EQ(OneBit(8), 3);
    EXPECT_EQ(OneBit(0), 0);
    EXPECT_EQ(OneBit(1), 0);
    EXPECT_EQ(OneBit(12), 0);
    EXPECT_EQ(OneBit(INT32_MIN), 31);
    EXPECT_EQ(SwapInteger(0x11223344u), 0x44332211u);
}

TEST(Utilities, MemCompareAndXor) {
    const uint8_t a[] = {0x01, 0xFF}, b[] = {0x01, 0x00};
    // MemCompare returns the difference of the first unequal bytes, 0xFF - 0x00 = 255; a length of
    // zero or less compares nothing and gives 0.
    EXPECT_EQ(MemCompare(a, b, 2), 255);
    EXPECT_EQ(MemCompare(b, a, 2), -255);
    EXPECT_EQ(MemCompare(a, b, 1), 0);
    EXPECT_EQ(MemCompare(a, b, 0), 0);
    EXPECT_EQ(MemCompare(a, b, -3), 0);
    uint8_t x[] = {0x0F, 0xF0, 0xAA}, y[] = {0xFF, 0xFF, 0xAA};
    // The output may be one of the inputs; a length of 0 writes nothing.
    XORBuffers(x, y, 3, x);
    EXPECT_EQ(x[0], 0xF0);
    EXPECT_EQ(x[1], 0x0F);
    EXPECT_EQ(x[2], 0x00);
    XORBuffers(x, y, 0, x);
    EXPECT_EQ(x[0], 0xF0);
}

TEST(Utilities, ShortClassNames) {
    // The name is cut after its underscore; a name without one stays whole, and null gives empty
    // text.
    EXPECT_EQ(GetShortClassName(TStringFormat_MIME64::Class()), "MIME64");
    EXPECT_EQ(GetShortClassName(TProtection::Class()), "TProtection");
    EXPECT_EQ(GetShortClassName(nullptr), "");
}

TEST(Utilities, DeclaredRoutinesRaise) {
    // Runs f and returns the raised Exception's text, or a marker when nothing was raised, so each
    // stub's numbered message can be compared.
    auto text = [](auto f) -> std::string {
        try {
            f();
        } catch (const Exception& e) {
            return e.what();
        }
        return "(nothing raised)";
    };
    EXPECT_EQ(text([] { RndXORBuffer(1, nullptr, 5); }), "Not implemented 11");
    EXPECT_EQ(text([] { RndTimeSeed(); }), "Not implemented 12");
    EXPECT_EQ(text([] { CRC16(0, "a", 1); }), "Not implemented 13");
    EXPECT_EQ(text([] { GetTestVector(); }), "Not implemented 14");
    EXPECT_EQ(text([] { SwapIntegerBuffer(nullptr, nullptr, 4); }), "Not implemented 8");
}

TEST(Utilities, VariablesAndTimers) {
    EXPECT_TRUE(InitTestIsOk);
    EXPECT_EQ(IdentityBase, 0x1234);
    EXPECT_EQ(CPUType(), 4);
    EXPECT_GT(PerfFreq(), 0);
    // Two reads in a row must never go backwards.
    const int64_t a = PerfCounter(), b = PerfCounter();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace mox
