// PPM decoder on untrusted streams. The first two bytes give the preset output size
// (1 to 65,536), the rest is the stream. Any outcome but "PPM Decompression error" or a
// result within the preset is a fault.
#include <cstdint>
#include <cstring>
#include <string>

#include "mox/engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 1 << 20) return 0;
    int32_t preset = int32_t(data[0] | (data[1] << 8)) + 1;
    void* out = nullptr;
    int32_t outBytes = preset;
    try {
        mox::PPMDecompressBuf(data + 2, int32_t(size - 2), out, outBytes);
    } catch (const mox::Exception& e) {
        if (e.Message() != "PPM Decompression error" || out != nullptr) __builtin_trap();
        return 0;
    }
    if (out == nullptr || outBytes < 1 || outBytes > preset) __builtin_trap();
    mox::FreeMem(out);
    return 0;
}
