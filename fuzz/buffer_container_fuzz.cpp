// MOXDecompressAndDecryptBuffer on arbitrary bytes, without and with a password. Bad input
// may give false or the length error, never a crash; a true result with the checksum flag
// set must carry data whose CRC matches the header.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    // The PPM decoder allocates the recorded size up front; keep the fuzzer's memory small.
    if (size >= 12 && std::memcmp(data, "QTZB", 4) == 0 && mox::LoadLE32(data + 8) > (64u << 20)) return 0;
    std::vector<uint8_t> in(data, data + size);  // exact size, so over-reads are caught
    for (const char* pw : {"", "fuzz"}) {
        void* out = nullptr;
        int32_t outSize = 0;
        try {
            if (mox::MOXDecompressAndDecryptBuffer(in.data(), int32_t(size), out, outSize, pw)) {
                if (outSize < 0 || (outSize > 0 && out == nullptr)) __builtin_trap();
                if (size >= 24 && data[17] != 0 &&
                    mox::CRC32(0, out, uint32_t(outSize)) != mox::LoadLE32(data + 12))
                    __builtin_trap();
                mox::FreeMem(out);
            } else if (out != nullptr) {
                __builtin_trap();
            }
        } catch (const mox::Exception&) {
            // the length error
        }
    }
    if (size && std::memcmp(in.data(), data, size) != 0) __builtin_trap();  // input never modified
    (void)mox::IsMOXBufferEncrypted(size >= 19 ? in.data() : nullptr);
    return 0;
}
