// Legacy buffer format: exact bytes, the writer's five levels, the reader's ten (fed by the
// real zlib and bzip2 libraries), and hostile headers.
#include <bzlib.h>
#include <zlib.h>

#include <random>

#include "containers/container_test_util.h"
#include "mox/containers.h"
#include "mox/engines.h"

using namespace mox;
using namespace moxtest;

namespace {

// Decodes in with the legacy reader, passing a copy of its bytes and in's size as the count. On
// success the decoded bytes go to data when it is given. On failure the test also requires the
// output pointer to stay null, so every hostile case below checks that as well.
bool ReadLegacy(const Bytes& in, Bytes* data = nullptr) {
    auto copy = ExactCopy(in);
    Owned out;
    const bool ok = MOXDecompressBuffer(copy.get(), static_cast<int32_t>(in.size()), out.p, out.n);
    if (ok && data) *data = out.bytes();
    if (!ok) {
        EXPECT_EQ(out.p, nullptr);
    }
    return ok;
}

// Builds the eight-byte legacy header: the level in byte 0, zeros in bytes 1 to 3, and the
// recorded size little-endian in bytes 4 to 7. For example, level 2 with size 30000 (0x7530) gives
// 02 00 00 00 30 75 00 00.
Bytes LegacyHeader(uint8_t level, int32_t size) {
    Bytes h(8, 0);
    h[0] = level;
    StoreLE32(h.data() + 4, static_cast<uint32_t>(size));
    return h;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// compressBound gives the largest size the output can reach, and compress2 lowers n to the length
// it wrote, so the resize trims the buffer to the stream alone.
Bytes ZlibStream(const Bytes& in, int zlevel) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), zlevel), Z_OK);
    out.resize(n);
    return out;
}

// blockSize is in units of 100,000 bytes, with verbosity 0 and work factor 0. The buffer allows
// the input plus one percent plus 600 bytes, and n comes back as the length actually written.
Bytes Bzip2Stream(const Bytes& in, int blockSize) {
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    Bytes out(n);
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                       const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                       static_cast<unsigned>(in.size()), blockSize, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

}  // namespace

// The stored form is the header plus the raw data: level 0, three zero bytes, the size 3
// little-endian, then "abc", which makes 8 + 3 = 11 bytes.
TEST(LegacyBuffer, StoredAbcGivesElevenBytes) {
    const Bytes abc = {'a', 'b', 'c'};
    Owned out;
    ASSERT_TRUE(MOXCompressBuffer(abc.data(), 3, out.p, out.n, moxNone));
    EXPECT_EQ(out.bytes(), (Bytes{0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(LegacyBuffer, WriterTakesOnlyTheFirstFiveLevels) {
    const Bytes in = SampleText(20000);
    // Levels 0 to 11 are tried, and only 0 to 4 may be written. Each success must carry its level
    // byte, three zero bytes and the input size, and must read back unchanged.
    for (int level = 0; level < 12; ++level) {
        Owned out;
        const bool ok = MOXCompressBuffer(in.data(), static_cast<int32_t>(in.size()), out.p, out.n,
                                          TMOXCompressionLevel(level));
        EXPECT_EQ(ok, level <= 4) << level;
        if (!ok) {
            EXPECT_EQ(out.p, nullptr);
            continue;
        }
        const Bytes c = out.bytes();
        EXPECT_EQ(c[0], level);
        EXPECT_EQ(Bytes(c.begin() + 1, c.begin() + 4), Bytes(3, 0));
        EXPECT_EQ(LoadLE32(c.data() + 4), in.size());
        Bytes data;
        ASSERT_TRUE(ReadLegacy(c, &data)) << level;
        EXPECT_EQ(data, in);
    }
}

TEST(LegacyBuffer, NullInputRaisesAndEmptyInputGivesFalse) {
    Owned out;
    // A null input raises for sizes 0, 5 and -1 alike, so the null check comes before any check of
    // the size.
    for (int32_t size : {0, 5, -1}) {
        try {
            MOXCompressBuffer(nullptr, size, out.p, out.n, moxNone);
            ADD_FAILURE() << "no raise for size " << size;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "MOXCompressBuffer - inBuf = nil");
        }
    }
    const uint8_t b = 1;
    // A non-null input of size 0 gives false without raising.
    EXPECT_FALSE(MOXCompressBuffer(&b, 0, out.p, out.n, zlibNormal));
    EXPECT_FALSE(MOXDecompressBuffer(nullptr, 20, out.p, out.n));
    EXPECT_EQ(out.p, nullptr);
}

// Streams made by the real libraries are wrapped in a legacy header. zlib levels 1, 5 and 9 go
// under zlibFastest, zlibNormal and zlibMax, and bzip2 block sizes 2, 6 and 9 under the three bzip
// levels.
TEST(LegacyBuffer, ReaderTakesEveryLevelFromTheRealEngines) {
    const Bytes in = SampleText(30000);
    const struct {
        uint8_t level;
        Bytes data;
    } cases[] = {
        {zlibFastest, ZlibStream(in, 1)}, {zlibNormal, ZlibStream(in, 5)}, {zlibMax, ZlibStream(in, 9)},
        {bzipFastest, Bzip2Stream(in, 2)}, {bzipNormal, Bzip2Stream(in, 6)}, {bzipMax, Bzip2Stream(in, 9)},
    };
    for (const auto& c : cases) {
        Bytes data;
        ASSERT_TRUE(ReadLegacy(Concat(LegacyHeader(c.level, 30000), c.data), &data)) << int(c.level);
        EXPECT_EQ(data, in);
    }
    for (int ppmLevel = 1; ppmLevel <= 3; ++ppmLevel) {
        Owned p;
        PPMCompressBuf(in.data(), 30000, p.p, p.n, ppmLevel);
        // PPM parameters 1, 2 and 3 go under ppmFastest, ppmNormal and ppmMax.
        const uint8_t level = ppmLevel == 1 ? ppmFastest : ppmLevel == 2 ? ppmNormal : ppmMax;
        Bytes data;
        ASSERT_TRUE(ReadLegacy(Concat(LegacyHeader(level, 30000), p.bytes()), &data)) << ppmLevel;
        EXPECT_EQ(data, in);
    }
}

TEST(LegacyBuffer, HostileHeadersGiveFalse) {
    const Bytes in = SampleText(5000);
    Owned z, p;
    ZLIBCompressBuf(in.data(), 5000, z.p, z.n, 5);
    PPMCompressBuf(in.data(), 5000, p.p, p.n, 2);
    const Bytes bz = Bzip2Stream(in, 6);
    // A recorded size of 0 is refused even when a valid zlib stream follows.
    EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(zlibNormal, 0), z.bytes())));
    // Five bytes are fewer than the eight-byte header, so this read must fail.
    EXPECT_FALSE(ReadLegacy(Bytes{1, 0, 0, 0, 5}));
    EXPECT_FALSE(ReadLegacy(LegacyHeader(zlibNormal, 5)));
    // Negative sizes, down to INT32_MIN, are refused for the zlib, PPM and bzip2 levels.
    for (int32_t size : {-1, INT32_MIN}) {
        EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(zlibNormal, size), z.bytes())));
        EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(ppmNormal, size), p.bytes())));
        EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(bzipNormal, size), bz)));
    }
    // A PPM result must have exactly the recorded size.
    EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(ppmNormal, 5001), p.bytes())));
    EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(ppmNormal, 4999), p.bytes())));
    // Level bytes of 10 and above name no engine, so a valid stream behind them is refused.
    for (int level : {10, 200, 255}) EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(uint8_t(level), 5000), z.bytes())));
}

TEST(LegacyBuffer, StoredDataIgnoresAPositiveRecordedSize) {
    Bytes data;
    // A stored payload is the rest of the buffer: a recorded size of 99 over two bytes still gives
    // those two bytes, but a negative size is refused.
    ASSERT_TRUE(ReadLegacy(Concat(LegacyHeader(moxNone, 99), Bytes{'x', 'y'}), &data));
    EXPECT_EQ(data, (Bytes{'x', 'y'}));
    EXPECT_FALSE(ReadLegacy(Concat(LegacyHeader(moxNone, -3), Bytes{'z'})));
}

TEST(LegacyBuffer, TruncatedAndFlippedInputNeverCrashes) {
    const Bytes in = SampleText(3000);
    std::mt19937 rng(99);
    // Every prefix of each container is read, along with copies that have one byte flipped. The
    // results are ignored; the test only requires that no read crashes. The seed 99 makes the
    // flips repeat from run to run.
    for (auto level : {moxNone, zlibFastest, ppmNormal}) {
        Owned out;
        ASSERT_TRUE(MOXCompressBuffer(in.data(), 3000, out.p, out.n, level));
        const Bytes c = out.bytes();
        const bool ppm = level == ppmNormal;  // slow to set up under the sanitizers
        // The PPM level steps prefixes 37 bytes at a time and uses 40 flips instead of 200.
        for (size_t n = 0; n < c.size(); n += (ppm ? 37 : 1)) ReadLegacy(Bytes(c.begin(), c.begin() + n));
        for (int i = 0; i < (ppm ? 40 : 200); ++i) {
            Bytes d = c;
            // The mask is 1 to 255, never 0, so every flip changes the byte it hits.
            d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            ReadLegacy(d);
        }
    }
}
