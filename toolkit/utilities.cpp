// Small exported routines of the toolkit: timers, bits, buffers and declared stubs.
#include "mox/toolkit.h"

namespace mox {

namespace {

uint32_t SwapIntegerBytes(uint32_t value) {
    // Reverses the byte order, for example 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

[[noreturn]] void SwapIntegerBufferStub(const void*, void*, intptr_t) {
    throw Exception("Not implemented 8");
}

}  // namespace

bool InitTestIsOk = true;
uint16_t IdentityBase = 0x1234;
// Exported as a pointer so that callers go through it and it can be reassigned. It starts at the
// portable byte swap.
uint32_t (*SwapInteger)(uint32_t) = SwapIntegerBytes;
void (*SwapIntegerBuffer)(const void*, void*, intptr_t) = SwapIntegerBufferStub;

int64_t PerfCounter() noexcept { return PerformanceCounter(); }
int64_t PerfFreq() noexcept { return PerformanceFrequency(); }
int32_t CPUType() noexcept { return 4; }

// Reverses all 32 bits: the byte swap reverses byte order, then the three mask steps reverse bit
// pairs, nibbles and bit order within each byte. For example, 1 becomes 0x01000000 after the swap
// and 0x80000000 at the end.
uint32_t SwapBits(uint32_t value) noexcept {
    value = SwapIntegerBytes(value);
    value = ((value & 0xAAAAAAAAu) >> 1) | ((value & 0x55555555u) << 1);
    value = ((value & 0xCCCCCCCCu) >> 2) | ((value & 0x33333333u) << 2);
    value = ((value & 0xF0F0F0F0u) >> 4) | ((value & 0x0F0F0F0Fu) << 4);
    return value;
}

int32_t LSBit(int32_t value) noexcept {
    uint32_t v = uint32_t(value);
    // Zero yields 0, which is the same result as any odd value gives, so callers cannot tell them
    // apart from the return alone.
    return v == 0 ? 0 : std::countr_zero(v);
}

int32_t MSBit(int32_t value) noexcept {
    uint32_t v = uint32_t(value);
    // A negative input is treated as its unsigned bits, so -1 gives 31. As an example, 0x50 has
    // bit width 7 and gives 6.
    return v == 0 ? 0 : int32_t(std::bit_width(v)) - 1;
}

int32_t OneBit(int32_t value) noexcept {
    uint32_t v = uint32_t(value);
    // Returns the bit index only when exactly one bit is set, so 8 gives 3. 12 and 0 both give 0,
    // as does 1.
    return std::has_single_bit(v) ? std::countr_zero(v) : 0;
}

int32_t MemCompare(const void* a, const void* b, int32_t count) noexcept {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (int32_t i = 0; i < count; ++i)
        if (x[i] != y[i]) return int32_t(x[i]) - int32_t(y[i]);
    return 0;
}

void XORBuffers(const void* s1, const void* s2, int32_t count, void* dest) noexcept {
    // Byte by byte and forward: callers pass dest equal to a source.
    const uint8_t* a = static_cast<const uint8_t*>(s1);
    const uint8_t* b = static_cast<const uint8_t*>(s2);
    uint8_t* d = static_cast<uint8_t*>(dest);
    for (int32_t i = 0; i < count; ++i) d[i] = uint8_t(a[i] ^ b[i]);
}

void RndXORBuffer(int32_t, void*, int32_t) { throw Exception("Not implemented 11"); }
int32_t RndTimeSeed() { throw Exception("Not implemented 12"); }
uint16_t CRC16(uint16_t, const void*, uint32_t) { throw Exception("Not implemented 13"); }
void* GetTestVector() { throw Exception("Not implemented 14"); }

}  // namespace mox
