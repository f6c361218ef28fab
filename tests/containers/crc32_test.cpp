// CRC32: the published values of the uninverted CRC-32 and agreement with zlib's crc32,
// to which it relates by  CRC32(s, d) == ~crc32(~s, d).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "containers/crc32.h"
#include "mox/containers.h"

namespace mox {
namespace {

uint32_t Reference(uint32_t start, const uint8_t* p, size_t n) {
    return ~uint32_t(crc32_z(~start & 0xFFFFFFFFu, p, n));
}

uint32_t Crc(uint32_t start, const std::string& s) { return CRC32(start, s.data(), uint32_t(s.size())); }

TEST(CRC32, KnownValues) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    struct Case {
        uint32_t start;
        std::string data;
        uint32_t crc;
    } cases[] = {
        {0, "123456789", 0x2DFD2D88},
        {0, "1234", 0xBAA73FBF},
        {0xBAA73FBF, "56789", 0x2DFD2D88},  // chained
        {0xFFFFFFFF, "123456789", 0x340BC6D9},  // ~0xCBF43926, the common check value
        {0, std::string(4, '\0'), 0},
        {0, "abc", 0xCA6598D0},
        {0, std::string("\0abc", 4), 0xCA6598D0},  // leading zeros do not count from 0
        {0, all, 0x2493092B},
        {0x12345678, "", 0x12345678},
    };
    for (const auto& c : cases) EXPECT_EQ(Crc(c.start, c.data), c.crc) << c.data.size() << " bytes";
    EXPECT_EQ(CRC32(0xDEADBEEF, nullptr, 0), 0xDEADBEEFu);
}

TEST(CRC32, Table) {
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[128], 0xEDB88320u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    const z_crc_t* zlibTable = get_crc_table();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(CRCTable[i], uint32_t(zlibTable[i])) << i;
}

// The two ways (CRC32 and the one-byte-per-step definition) against zlib's crc32: every
// length up to a few hundred bytes at every alignment of a 64-byte line, then lengths up to a
// few MiB around the powers of two, from several start values, whole and chained.
TEST(CRC32, BothWaysAgreeWithZlib) {
    std::vector<uint8_t> data((4 << 20) + 200);
    uint32_t x = 1;
    for (auto& b : data) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    using Fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
    const std::pair<const char*, Fn> ways[] = {
        {"CRC32", [](uint32_t s, const uint8_t* p, size_t n) { return CRC32(s, p, uint32_t(n)); }},
        {"bytewise", [](uint32_t s, const uint8_t* p, size_t n) { return CRC32Bytewise(s, p, n); }},
    };
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t p = 512; p <= (size_t(4) << 20); p *= 2)
        for (const size_t n : {p - 1, p, p + 1, p + 15, p + 63}) lengths.push_back(n);
    for (const size_t n : lengths) {
        const size_t alignments = n <= 300 ? 64 : n <= 65536 ? 16 : 2;
        for (size_t offset = 0; offset < alignments; ++offset) {
            const uint8_t* p = data.data() + offset;
            for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x8BADF00Du}) {
                const uint32_t truth = Reference(start, p, n);
                for (const auto& [name, fn] : ways) {
                    ASSERT_EQ(fn(start, p, n), truth) << name << " start " << start << " offset " << offset << " length " << n;
                    // Chained: a split in the middle and one near each end.
                    const std::vector<size_t> splits =
                        n <= 65536 ? std::vector<size_t>{n / 2, std::min<size_t>(n, 7), n - std::min<size_t>(n, 13)}
                                   : std::vector<size_t>{n / 2 + 3};
                    for (const size_t split : splits)
                        ASSERT_EQ(fn(fn(start, p, split), p + split, n - split), truth)
                            << name << " start " << start << " offset " << offset << " length " << n << " split " << split;
                }
                if (n > 300) break;  // one start value is enough for the long runs
            }
        }
    }
}

TEST(CRC32, ChainsAcrossEverySplit) {
    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 3));
    const uint32_t whole = CRC32(0, data.data(), uint32_t(data.size()));
    EXPECT_EQ(whole, Reference(0, data.data(), data.size()));
    for (uint32_t split = 0; split <= data.size(); ++split)
        ASSERT_EQ(CRC32(CRC32(0, data.data(), split), data.data() + split, uint32_t(data.size()) - split), whole)
            << split;
}

TEST(CRC32, LargeBuffer) {
    std::vector<uint8_t> data((8 << 20) + 13);
    uint64_t x = 88172645463325252ull;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x >> 32);
    }
    EXPECT_EQ(CRC32(0, data.data(), uint32_t(data.size())), Reference(0, data.data(), data.size()));
}

}  // namespace
}  // namespace mox
