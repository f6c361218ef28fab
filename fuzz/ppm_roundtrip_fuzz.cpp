// PPM compression then decompression. The first byte chooses the level and, for level
// 3, a model order of 2 to 16 with one MiB of memory, so that restarts come quickly;
// the rest is the data. The stream must decode to the data, and a second compression
// must give the same bytes.
#include <cstdint>
#include <cstring>

#include "mox/engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    const int32_t level = 1 + data[0] % 3;
    uint8_t keepMO = mox::PPM_MO[3], keepSA = mox::PPM_SA[3];
    if (level == 3) {
        mox::PPM_MO[3] = uint8_t(2 + (data[0] >> 2) % 15);
        mox::PPM_SA[3] = 1;
    }
    const uint8_t* in = data + 1;
    const int32_t n = int32_t(size - 1);
    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::PPMCompressBuf(in, n, packed, packedBytes, level);
    void* again = nullptr;
    int32_t againBytes = 0;
    mox::PPMCompressBuf(in, n, again, againBytes, level);
    mox::PPM_MO[3] = keepMO;
    mox::PPM_SA[3] = keepSA;
    if (againBytes != packedBytes || std::memcmp(packed, again, size_t(packedBytes)) != 0) __builtin_trap();
    mox::FreeMem(again);
    if (n > 0) {
        void* out = nullptr;
        int32_t outBytes = n;
        mox::PPMDecompressBuf(packed, packedBytes, out, outBytes);
        if (outBytes != n || std::memcmp(out, in, size_t(n)) != 0) __builtin_trap();
        mox::FreeMem(out);
    }
    mox::FreeMem(packed);
    return 0;
}
