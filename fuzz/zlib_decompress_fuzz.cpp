// ZLIBDecompressBuf on arbitrary bytes, checked against zlib's own inflate driven as the
// adapter drove it before it decoded through libdeflate; and a round trip through
// ZLIBCompressBuf.
//
// Input: a 16-bit little-endian word, then the stream. The word's low 14 bits are the size
// estimate (each stream is decoded with it and with none); bit 14 gives the stream the
// header deflate writes (32 KiB window, check bits right), so that mutations of the data get
// past the header check; bit 15 writes the right Adler-32 after the deflate data, so that mutations of the
// data get past the checksum to where the two decoders could differ.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's verdict, with the adapter's former output sizes: first the estimate (or the input
// rounded up to 256) within the 1032-fold cap, then growing by at least that step and at
// least doubling, in case zlib's verdict ever depends on where its output grew (a strict
// build checks distances against the header's window, which across such a step differs).
// The content, or false for anything ZLIBDecompressBuf must refuse; why is zlib's message.
bool Inflate(const uint8_t* in, int32_t n, int32_t estimate, Bytes& out, const char*& why) {
    const int64_t step = (int64_t(n) + 255) & ~int64_t(255);
    int64_t size = std::min(estimate != 0 ? int64_t(estimate) : step, int64_t(n) * 1032 + 1024);
    out.assign(size_t(size), 0);
    z_stream z{};
    why = nullptr;
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    int r;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = uInt(out.size() - z.total_out);
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK || z.avail_out != 0) break;
        out.resize(out.size() + size_t(std::max(step, int64_t(out.size()))));
    }
    why = z.msg;
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END && !out.empty();
}

// The streams libdeflate 1.14 decodes and zlib refuses, by zlib's reason: length or
// distance counts above 286 and 30 in a dynamic header; a repeat of code lengths that runs
// past their count; the length symbols 286 and 287 that the fixed code defines but no
// encoder may send; the unused second code word of a one-symbol code. Each needs an Adler-32
// that matches what libdeflate makes of it, so no damaged stream gets there, only a crafted
// one. Telling them apart costs a second pass over every symbol (about as long as
// libdeflate's own decoding), which the adapter does not pay; there it returns libdeflate's
// reading. Fuzzing found no other difference.
bool LibdeflateDecodesWhatZlibRefuses(const char* why) {
    if (why == nullptr) return false;
    for (const char* known : {"too many length or distance symbols", "invalid bit length repeat",
                              "invalid literal/length code", "invalid distance code"})
        if (std::strcmp(why, known) == 0) return true;
    return false;
}

// libdeflate's own reading of the stream: what the adapter returns in the cases above.
bool Libdeflate(const uint8_t* in, size_t n, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    out.assign(n * 1032 + 1024, 0);
    size_t used = 0, produced = 0;
    const bool ok = d != nullptr && libdeflate_zlib_decompress_ex(d, in, n, out.data(), out.size(),
                                                                   &used, &produced) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    out.resize(ok ? produced : 0);
    return ok && produced != 0;
}

void Check(const Bytes& stream, int32_t estimate) {
    const int32_t n = int32_t(stream.size());
    void* out = reinterpret_cast<void*>(1);
    int32_t outBytes = -1;
    mox::ZLIBDecompressBuf(stream.data(), n, estimate, out, outBytes);
    Bytes expected;
    const char* why = nullptr;
    if (!Inflate(stream.data(), n, estimate, expected, why)) {
        expected.clear();
        if (out != nullptr && (!LibdeflateDecodesWhatZlibRefuses(why) ||
                               !Libdeflate(stream.data(), stream.size(), expected)))
            __builtin_trap();
    }
    if (!expected.empty()) {
        if (outBytes != int32_t(expected.size()) || std::memcmp(out, expected.data(), expected.size()) != 0)
            __builtin_trap();
    } else if (out != nullptr || outBytes != 0) {
        __builtin_trap();
    }
    mox::FreeMem(out);
}

// Gives the stream the header deflate writes, keeping the dictionary and level bits.
void SetDeflateHeader(Bytes& s) {
    if (s.size() < 2) return;
    s[0] = 0x78;
    s[1] = uint8_t(s[1] & 0xE0);
    s[1] = uint8_t(s[1] + (31 - (0x7800 + s[1]) % 31) % 31);
}

// Writes the Adler-32 of the raw deflate data's content after its end, where room is left.
void SetAdler(Bytes& s) {
    if (s.size() < 2) return;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(s.size() * 1032 + 1024);
    size_t used = 0, produced = 0;
    if (d != nullptr && libdeflate_deflate_decompress_ex(d, s.data() + 2, s.size() - 2, out.data(), out.size(),
                                                         &used, &produced) == LIBDEFLATE_SUCCESS) {
        const uLong a = adler32(adler32(0, nullptr, 0), out.data(), uInt(produced));
        const size_t at = 2 + used;
        for (int i = 0; i < 4 && at + size_t(i) < s.size(); ++i) s[at + size_t(i)] = uint8_t(a >> (24 - 8 * i));
    }
    libdeflate_free_decompressor(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    const uint16_t word = uint16_t(data[0] | (data[1] << 8));
    const int32_t estimate = word & 0x3FFF;
    Bytes stream(data + 2, data + size);
    if (word & 0x4000) SetDeflateHeader(stream);
    if (word & 0x8000) SetAdler(stream);
    const int32_t n = int32_t(stream.size());

    Check(stream, estimate);
    Check(stream, 0);

    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::ZLIBCompressBuf(stream.data(), n, packed, packedBytes, uint8_t(data[0] % 10));
    void* back = nullptr;
    int32_t backBytes = 0;
    mox::ZLIBDecompressBuf(packed, packedBytes, data[1] & 1 ? n : 0, back, backBytes);
    if (backBytes != n || (n > 0 && std::memcmp(back, stream.data(), size_t(n)) != 0)) __builtin_trap();
    mox::FreeMem(packed);
    mox::FreeMem(back);
    return 0;
}
