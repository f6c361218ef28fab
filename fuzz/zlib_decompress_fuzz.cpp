// ZLIBDecompressBuf on arbitrary bytes, checked against zlib's own inflate; and a round
// trip through ZLIBCompressBuf. Input: a 16-bit little-endian size estimate, then the stream.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/engines.h"

namespace {

// zlib's verdict: the stream's content, or false for anything ZLIBDecompressBuf must refuse.
bool Inflate(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out.assign(4096, 0);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    int r;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = uInt(out.size() - z.total_out);
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK || z.avail_out != 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END && !out.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    const int32_t estimate = int32_t(data[0] | (data[1] << 8));
    const uint8_t* stream = data + 2;
    const int32_t n = int32_t(size - 2);

    void* out = reinterpret_cast<void*>(1);
    int32_t outBytes = -1;
    mox::ZLIBDecompressBuf(stream, n, estimate, out, outBytes);
    std::vector<uint8_t> expected;
    if (Inflate(stream, size_t(n), expected)) {
        if (outBytes != int32_t(expected.size()) || std::memcmp(out, expected.data(), expected.size()) != 0)
            __builtin_trap();
    } else if (out != nullptr || outBytes != 0) {
        __builtin_trap();
    }
    mox::FreeMem(out);

    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::ZLIBCompressBuf(stream, n, packed, packedBytes, uint8_t(data[0] % 10));
    void* back = nullptr;
    int32_t backBytes = 0;
    mox::ZLIBDecompressBuf(packed, packedBytes, data[1] & 1 ? n : 0, back, backBytes);
    if (backBytes != n || (n > 0 && std::memcmp(back, stream, size_t(n)) != 0)) __builtin_trap();
    mox::FreeMem(packed);
    mox::FreeMem(back);
    return 0;
}
