// MOXDecompressBuffer on arbitrary bytes: false or data, never a raise or a crash.
#include <cstdint>
#include <vector>

#include "mox/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    // The PPM decoder allocates the recorded size up front; keep the fuzzer's memory small.
    if (size >= 8 && mox::LoadLE32(data + 4) > (64u << 20) && mox::LoadLE32(data + 4) < 0x80000000u) return 0;
    std::vector<uint8_t> in(data, data + size);  // exact size, so over-reads are caught
    void* out = nullptr;
    int32_t outSize = 0;
    if (mox::MOXDecompressBuffer(in.data(), int32_t(size), out, outSize)) {
        if (outSize < 0) __builtin_trap();
        mox::FreeMem(out);
    } else if (out != nullptr) {
        __builtin_trap();
    }
    return 0;
}
