/*
 * Manages the encoder's output block: taken from the runtime when the encoder is built, grown
 * whenever PutByte finds it full, and freed when the encoder is destroyed.
 */
#include "engines/ppm/range_coder.h"

#include "mox/rtl.h"

namespace mox::ppm {

TPPMRangeEncoder::TPPMRangeEncoder(size_t capacity, size_t start) {
    // Keeps at least one byte free past start, so capacity 0 with start 0 gives a 1-byte block.
    Cap = capacity > start ? capacity : start + 1;
    Buf = static_cast<uint8_t*>(GetMem(Cap));
    Pos = start;
}

TPPMRangeEncoder::~TPPMRangeEncoder() { FreeMem(Buf); }

void TPPMRangeEncoder::Grow() {
    void* p = Buf;
    // Grows by half plus 64 bytes, so 100 bytes become 214.
    size_t cap = Cap + Cap / 2 + 64;
    ReallocMem(p, cap);
    Buf = static_cast<uint8_t*>(p);
    Cap = cap;
}

}  // namespace mox::ppm
