// The engines, the checksum and the cipher as the stored formats use them, called from
// outside the container code: the real zlib and bzip2 libraries, zlib's CRC-32 and a cipher
// object of the toolkit made for one region. Container tests build and take apart stored
// bytes with these, so that what they check does not come from the code under test.
#ifndef MOX_TESTS_OUTSIDE_CODECS_H
#define MOX_TESTS_OUTSIDE_CODECS_H

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "mox/toolkit.h"

namespace moxtest {

using Bytes = std::vector<uint8_t>;

// The containers' checksum: the reflected CRC-32 with neither start nor result inverted,
// which is zlib's crc32 started from all ones, inverted.
inline uint32_t PlainCrc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}
inline uint32_t PlainCrc(const Bytes& b) { return PlainCrc(b.data(), b.size()); }

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// zlib stream at a zlib level (compress2, as the engine's defaults).
inline std::optional<Bytes> TryZlib(const Bytes& in, int level) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    if (compress2(out.data(), &n, in.data(), in.size(), level) != Z_OK) return std::nullopt;
    out.resize(n);
    return out;
}

// Decodes a zlib stream that must give exactly size bytes; nothing otherwise.
inline std::optional<Bytes> TryUnzlib(const Bytes& in, size_t size) {
    Bytes out(size + 1);
    uLongf n = out.size();
    if (uncompress(out.data(), &n, in.data(), in.size()) != Z_OK || n != size) return std::nullopt;
    out.resize(n);
    return out;
}

// bzip2 stream with a block size in units of 100,000 bytes (verbosity 0, default work factor).
inline std::optional<Bytes> TryBzip2(const Bytes& in, int blockSize) {
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    Bytes out(n);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned>(in.size()), blockSize, 0, 0) != BZ_OK)
        return std::nullopt;
    out.resize(n);
    return out;
}

// Decodes a bzip2 stream that must give exactly size bytes; nothing otherwise.
inline std::optional<Bytes> TryUnbzip2(const Bytes& in, size_t size) {
    Bytes out(size + 1);
    unsigned n = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                   const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                   static_cast<unsigned>(in.size()), 0, 0) != BZ_OK ||
        n != size)
        return std::nullopt;
    out.resize(n);
    return out;
}

inline Bytes Zlib(const Bytes& in, int level) {
    auto out = TryZlib(in, level);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

inline Bytes Unzlib(const Bytes& in, size_t size) {
    auto out = TryUnzlib(in, size);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

inline Bytes Bzip2(const Bytes& in, int blockSize) {
    auto out = TryBzip2(in, blockSize);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

// One region coded as every container codes it: a cipher made for it alone, in place.
inline Bytes Code(const mox::AnsiString& pw, Bytes region, bool encrypt) {
    mox::Ref<mox::TCipher_Rijndael> cipher(mox::TCipher_Rijndael::Create(pw));
    if (encrypt)
        cipher->EncodeBuffer(region.data(), region.data(), static_cast<int32_t>(region.size()));
    else
        cipher->DecodeBuffer(region.data(), region.data(), static_cast<int32_t>(region.size()));
    return region;
}

}  // namespace moxtest

#endif  // MOX_TESTS_OUTSIDE_CODECS_H
