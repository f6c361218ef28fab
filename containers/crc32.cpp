// The container checksum: CRC-32 over the reflected polynomial 0xEDB88320 with neither the
// start value nor the result inverted.
//
// Large buffers are folded 64 bytes at a time with carry-less multiplication where the
// processor has it; elsewhere zlib's crc32 does the work. zlib computes the common,
// inverted variant, which relates to ours by  ours(s, d) == ~zlib(~s, d)  (32 bits).
#include "containers/crc32.h"

#include <zlib.h>

#include <array>

#include "mox/containers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOX_CRC32_CLMUL 1
#endif

namespace mox {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
        t[i] = r;
    }
    return t;
}

}  // namespace

constexpr std::array<uint32_t, 256> CRCTable = MakeTable();
static_assert(CRCTable[1] == 0x77073096u && CRCTable[128] == 0xEDB88320u);

namespace {

inline uint32_t Bytewise(uint32_t crc, const uint8_t* p, size_t n) noexcept {
    while (n--) crc = (crc >> 8) ^ CRCTable[(crc ^ *p++) & 0xFFu];
    return crc;
}

// zlib's length parameter is 32 bits wide; crc32_z takes size_t.
inline uint32_t ThroughZlib(uint32_t crc, const uint8_t* p, size_t n) noexcept {
    return ~uint32_t(crc32_z(~crc & 0xFFFFFFFFul, p, n)) & 0xFFFFFFFFu;
}

#ifdef MOX_CRC32_CLMUL

#define MOX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

MOX_CLMUL_TARGET inline __m128i Load(const uint8_t* q) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x carried forward over the distance whose two constants k holds, plus the next lane.
MOX_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) noexcept {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds n bytes (n >= 64, a multiple of 16) into the register crc. Four 128-bit lanes are
// folded forward by 512 bits per step, then into one lane, then reduced to 32 bits with a
// Barrett step. The constants are x^k mod P for the fold distances, bit-reflected, and
// floor(x^64 / P) for the reduction.
MOX_CLMUL_TARGET uint32_t FoldClmul(uint32_t crc, const uint8_t* p, size_t n) noexcept {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // 512-bit fold
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // 128-bit fold
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);                // 64 to 32 bits
    const __m128i pmu = _mm_set_epi64x(0x01f7011641, 0x01db710641);    // mu, P
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = Fold(x0, k1k2, Load(p));
        x1 = Fold(x1, k1k2, Load(p + 16));
        x2 = Fold(x2, k1k2, Load(p + 32));
        x3 = Fold(x3, k1k2, Load(p + 48));
        p += 64;
        n -= 64;
    }
    x0 = Fold(x0, k3k4, x1);
    x0 = Fold(x0, k3k4, x2);
    x0 = Fold(x0, k3k4, x3);
    while (n >= 16) {
        x0 = Fold(x0, k3k4, Load(p));
        p += 16;
        n -= 16;
    }

    // 128 to 64 bits, then 64 to 32.
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k3k4, 0x10), _mm_srli_si128(x0, 8));
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00),
                       _mm_srli_si128(x0, 4));
    // Barrett reduction.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), pmu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), pmu, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool HaveClmul() noexcept {
    // The explicit init makes the answer right even when asked from a static constructor.
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return have;
}

#endif  // MOX_CRC32_CLMUL

}  // namespace

uint32_t CRC32Bytewise(uint32_t start, const void* buf, size_t count) noexcept {
    return Bytewise(start, static_cast<const uint8_t*>(buf), count);
}

uint32_t CRC32Generic(uint32_t start, const void* buf, size_t count) noexcept {
    // Short runs stay in the table loop; zlib's setup would cost more than it saves.
    if (count < 64) return Bytewise(start, static_cast<const uint8_t*>(buf), count);
    return ThroughZlib(start, static_cast<const uint8_t*>(buf), count);
}

uint32_t CRC32(uint32_t Start, const void* Buf, uint32_t Count) noexcept {
    const uint8_t* p = static_cast<const uint8_t*>(Buf);
    size_t n = Count;
#ifdef MOX_CRC32_CLMUL
    if (n >= 64 && HaveClmul()) {
        size_t bulk = n & ~size_t(15);
        Start = FoldClmul(Start, p, bulk);
        p += bulk;
        n -= bulk;
        return Bytewise(Start, p, n);
    }
#endif
    return CRC32Generic(Start, p, n);
}

}  // namespace mox
