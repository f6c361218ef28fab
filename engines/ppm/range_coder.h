// Carry-less byte-wise range coder over 32-bit registers. The encoder emits the top byte
// of Low as soon as it is settled and forces a settlement when Range drops below 2^15, so
// no carry ever reaches bytes already written. The constants are part of the stream format.
#ifndef MOX_ENGINES_PPM_RANGE_CODER_H
#define MOX_ENGINES_PPM_RANGE_CODER_H

#include <cstddef>
#include <cstdint>

#include "engines/ppm/fault.h"

namespace mox::ppm {

inline constexpr uint32_t CoderTop = 1u << 24;
inline constexpr uint32_t CoderBottom = 1u << 15;

// Writes into a block from GetMem that grows as needed; the block is freed by the
// destructor unless Release() took it over.
class TPPMRangeEncoder {
public:
    // Reserves capacity bytes (at least 1) and writes from offset start on.
    TPPMRangeEncoder(size_t capacity, size_t start);
    ~TPPMRangeEncoder();
    TPPMRangeEncoder(const TPPMRangeEncoder&) = delete;
    TPPMRangeEncoder& operator=(const TPPMRangeEncoder&) = delete;

    // Codes [lo, hi) of total. A total above the range (or zero) and an empty interval
    // cannot be coded and raise TPPMFault.
    void Encode(uint32_t lo, uint32_t hi, uint32_t total) {
        if (total - 1 >= Range) PPMFault();
        uint32_t r = Range / total;
        Low += lo * r;
        Range = r * (hi - lo);
        if (Range == 0) PPMFault();
    }
    // Codes [lo, hi) of 2^14, 0 <= lo < hi <= 2^14.
    void EncodeShift14(uint32_t lo, uint32_t hi) {
        uint32_t r = Range >> 14;
        Low += lo * r;
        Range = r * (hi - lo);
    }
    void Normalize() {
        for (;;) {
            if ((Low ^ (Low + Range)) >= CoderTop) {
                if (Range >= CoderBottom) return;
                Range = (0u - Low) & (CoderBottom - 1);
            }
            PutByte(uint8_t(Low >> 24));
            Range <<= 8;
            Low <<= 8;
        }
    }
    // Writes the final Low whole, most significant byte first.
    void Flush() {
        for (int i = 0; i < 4; ++i) {
            PutByte(uint8_t(Low >> 24));
            Low <<= 8;
        }
    }
    void PutByte(uint8_t b) {
        if (Pos == Cap) Grow();
        Buf[Pos++] = b;
    }

    uint8_t* Data() const { return Buf; }
    size_t Size() const { return Pos; }
    // Hands the block (Size() bytes used, capacity possibly more) to the caller.
    uint8_t* Release() {
        uint8_t* b = Buf;
        Buf = nullptr;
        Pos = Cap = 0;
        return b;
    }

    uint32_t Low = 0;
    uint32_t Range = 0xFFFFFFFFu;

private:
    void Grow();
    uint8_t* Buf = nullptr;
    size_t Pos = 0;
    size_t Cap = 0;
};

// Reads from a borrowed buffer and never past its end: missing bytes read as all ones.
class TPPMRangeDecoder {
public:
    TPPMRangeDecoder(const uint8_t* in, size_t length, size_t start) : In(in), Length(length), Pos(start) {
        for (int i = 0; i < 4; ++i) Code = (Code << 8) | NextByte();
    }
    // The position inside [0, total) that the coded bytes point at; may lie beyond total
    // on a damaged stream. A total above the range (or zero) raises TPPMFault.
    uint32_t GetCount(uint32_t total) {
        if (total - 1 >= Range) PPMFault();
        Range /= total;
        return (Code - Low) / Range;
    }
    uint32_t GetCountShift14() {
        Range >>= 14;
        return (Code - Low) / Range;
    }
    void Remove(uint32_t lo, uint32_t hi) {
        Low += lo * Range;
        Range *= hi - lo;
        if (Range == 0) PPMFault();
    }
    void Normalize() {
        for (;;) {
            if ((Low ^ (Low + Range)) >= CoderTop) {
                if (Range >= CoderBottom) return;
                Range = (0u - Low) & (CoderBottom - 1);
            }
            Code = (Code << 8) | NextByte();
            Range <<= 8;
            Low <<= 8;
        }
    }
    size_t Position() const { return Pos; }

    uint32_t Low = 0;
    uint32_t Range = 0xFFFFFFFFu;
    uint32_t Code = 0;

private:
    // A byte past the end sets every bit it is or-ed into.
    uint32_t NextByte() { return Pos < Length ? In[Pos++] : 0xFFFFFFFFu; }
    const uint8_t* In;
    size_t Length;
    size_t Pos;
};

}  // namespace mox::ppm

#endif
