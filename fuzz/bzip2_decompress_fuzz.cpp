// BZDecompressBuf on arbitrary bytes, checked against libbz2's own one-call decoder; and a
// round trip through BZCompressBuf. Input: a 16-bit little-endian size estimate, then the
// stream.
#include <bzlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/engines.h"

namespace {

// libbz2's verdict with room to spare: its result code, and the content in out[0, written).
int Reference(const uint8_t* in, size_t n, const uint8_t*& out, unsigned& written) {
    // A single 64 MiB buffer is kept for every run; when the output does not fit, libbz2 reports
    // BZ_OUTBUFF_FULL instead of a result.
    static std::vector<uint8_t> room(64 << 20);
    written = unsigned(room.size());
    out = room.data();
    // With no input, a pointer to this byte is passed so that libbz2 still gets a valid address.
    char empty = 0;
    return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(room.data()), &written,
                                      n ? reinterpret_cast<char*>(const_cast<uint8_t*>(in)) : &empty,
                                      unsigned(n), 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    // The estimate is read little-endian from the first two bytes: 0x10 then 0x27 give 10,000.
    const int32_t estimate = int32_t(data[0] | (data[1] << 8));
    const uint8_t* stream = data + 2;
    const int32_t n = int32_t(size - 2);

    // out and outBytes start as non-null and -1, so the check in the catch shows that a failing
    // call reset both to null and 0.
    void* out = reinterpret_cast<void*>(1);
    int32_t outBytes = -1;
    int code = BZ_OK;
    try {
        mox::BZDecompressBuf(stream, n, estimate, out, outBytes);
    } catch (const mox::EBZDecompressionError&) {
        if (out != nullptr || outBytes != 0) __builtin_trap();
        code = -1;
    }
    const uint8_t* expected = nullptr;
    unsigned expectedBytes = 0;
    const int r = Reference(stream, size_t(n), expected, expectedBytes);
    // If libbz2 decodes the stream, BZDecompressBuf must also succeed with the same bytes. If
    // libbz2 refuses it, BZDecompressBuf must fail too, except when the only problem was the full
    // 64 MiB buffer, where either outcome passes.
    if (r == BZ_OK) {
        if (code != BZ_OK || outBytes != int32_t(expectedBytes) ||
            std::memcmp(out, expected, expectedBytes) != 0)
            __builtin_trap();
    } else if (r != BZ_OUTBUFF_FULL && code == BZ_OK) {
        __builtin_trap();
    }
    if (code == BZ_OK) mox::FreeMem(out);

    void* packed = nullptr;
    int32_t packedBytes = 0;
    // The block-size level 1 to 9 comes from the first byte: 20 gives 1 + 20 % 9 = 3.
    mox::BZCompressBuf(stream, n, packed, packedBytes, 1 + data[0] % 9);
    void* back = nullptr;
    int32_t backBytes = 0;
    // The low bit of the second byte decides whether the exact size n or 0 is passed as the
    // estimate, so both paths must give the data back.
    mox::BZDecompressBuf(packed, packedBytes, data[1] & 1 ? n : 0, back, backBytes);
    if (backBytes != n || (n > 0 && std::memcmp(back, stream, size_t(n)) != 0)) __builtin_trap();
    mox::FreeMem(packed);
    mox::FreeMem(back);
    return 0;
}
