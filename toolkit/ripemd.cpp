// The RIPEMD-128 and RIPEMD-256 compression functions: two lines of four rounds of
// sixteen steps over the same block, with the round functions, constants, word orders
// and rotations of the published algorithm. The lines are written step by step side by
// side so that the processor runs them in parallel.

#include <bit>
#include <utility>

#include "mox/toolkit.h"
#include "toolkit/hash_compress.h"

namespace mox {

namespace detail {

namespace {

// Written so that x, the word the previous step produced, enters as late as possible.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }
// Bitwise select: each result bit is taken from y where x has a 1 and from z where x has a 0,
// using one AND and two XORs instead of an AND, an OR and a NOT; for example x=0xF0, y=0xAA,
// z=0x55 gives 0xA5.
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Neither input is a simple selector here: x is ORed with the complement of y, then the result is
// XORed with z.
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
// Bitwise select driven by z: bits of x where z is 1, bits of y where z is 0.
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }

// Reads the 64-byte block as sixteen little-endian words, so p must point to at least 64 readable
// bytes; the bytes 01 02 03 04 become 0x04030201 in x[0].
inline void LoadBlock(const uint8_t* p, uint32_t x[16]) noexcept {
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
}

}  // namespace

// Adds the message word and the constant to a, then the round function of the other three
// registers, and rotates the sum left by s, all modulo 2^32. Only a changes. The caller rotates
// which register is passed as a (a, d, c, b, a, ...), so after every four steps each register has
// been rewritten once and no moves are needed.
#define MOX_RMD_STEP(f, a, b, c, d, x, s, k) a = std::rotl((a + (x) + (k)) + f(b, c, d), s)

// Round r of both lines: sixteen steps of each, interleaved.
[[gnu::always_inline]] inline void Round1(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& aa,
                                         uint32_t& bb, uint32_t& cc, uint32_t& dd, const uint32_t* x) {
    // The left line uses F1 with a zero constant and takes words 0 to 15 in order. The right line
    // uses F4 with its own constant and a permuted word order. Adjacent steps touch disjoint
    // registers, so neither waits on the other.
    MOX_RMD_STEP(F1, a, b, c, d, x[0], 11, 0x00000000u);
    MOX_RMD_STEP(F4, aa, bb, cc, dd, x[5], 8, 0x50A28BE6u);
    MOX_RMD_STEP(F1, d, a, b, c, x[1], 14, 0x00000000u);
    MOX_RMD_STEP(F4, dd, aa, bb, cc, x[14], 9, 0x50A28BE6u);
    MOX_RMD_STEP(F1, c, d, a, b, x[2], 15, 0x00000000u);
    MOX_RMD_STEP(F4, cc, dd, aa, bb, x[7], 9, 0x50A28BE6u);
    MOX_RMD_STEP(F1, b, c, d, a, x[3], 12, 0x00000000u);
    MOX_RMD_STEP(F4, bb, cc, dd, aa, x[0], 11, 0x50A28BE6u);
    MOX_RMD_STEP(F1, a, b, c, d, x[4], 5, 0x00000000u);
    MOX_RMD_STEP(F4, aa, bb, cc, dd, x[9], 13, 0x50A28BE6u);
    MOX_RMD_STEP(F1, d, a, b, c, x[5], 8, 0x00000000u);
    MOX_RMD_STEP(F4, dd, aa, bb, cc, x[2], 15, 0x50A28BE6u);
    MOX_RMD_STEP(F1, c, d, a, b, x[6], 7, 0x00000000u);
    MOX_RMD_STEP(F4, cc, dd, aa, bb, x[11], 15, 0x50A28BE6u);
    MOX_RMD_STEP(F1, b, c, d, a, x[7], 9, 0x00000000u);
    MOX_RMD_STEP(F4, bb, cc, dd, aa, x[4], 5, 0x50A28BE6u);
    MOX_RMD_STEP(F1, a, b, c, d, x[8], 11, 0x00000000u);
    MOX_RMD_STEP(F4, aa, bb, cc, dd, x[13], 7, 0x50A28BE6u);
    MOX_RMD_STEP(F1, d, a, b, c, x[9], 13, 0x00000000u);
    MOX_RMD_STEP(F4, dd, aa, bb, cc, x[6], 7, 0x50A28BE6u);
    MOX_RMD_STEP(F1, c, d, a, b, x[10], 14, 0x00000000u);
    MOX_RMD_STEP(F4, cc, dd, aa, bb, x[15], 8, 0x50A28BE6u);
    MOX_RMD_STEP(F1, b, c, d, a, x[11], 15, 0x00000000u);
    MOX_RMD_STEP(F4, bb, cc, dd, aa, x[8], 11, 0x50A28BE6u);
    MOX_RMD_STEP(F1, a, b, c, d, x[12], 6, 0x00000000u);
    MOX_RMD_STEP(F4, aa, bb, cc, dd, x[1], 14, 0x50A28BE6u);
    MOX_RMD_STEP(F1, d, a, b, c, x[13], 7, 0x00000000u);
    MOX_RMD_STEP(F4, dd, aa, bb, cc, x[10], 14, 0x50A28BE6u);
    MOX_RMD_STEP(F1, c, d, a, b, x[14], 9, 0x00000000u);
    MOX_RMD_STEP(F4, cc, dd, aa, bb, x[3], 12, 0x50A28BE6u);
    MOX_RMD_STEP(F1, b, c, d, a, x[15], 8, 0x00000000u);
    MOX_RMD_STEP(F4, bb, cc, dd, aa, x[12], 6, 0x50A28BE6u);
}

// Second round: the left line switches to F2, the right line to F3, each with a new constant and
// its own word order and rotations.
[[gnu::always_inline]] inline void Round2(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& aa,
                                         uint32_t& bb, uint32_t& cc, uint32_t& dd, const uint32_t* x) {
    MOX_RMD_STEP(F2, a, b, c, d, x[7], 7, 0x5A827999u);
    MOX_RMD_STEP(F3, aa, bb, cc, dd, x[6], 9, 0x5C4DD124u);
    MOX_RMD_STEP(F2, d, a, b, c, x[4], 6, 0x5A827999u);
    MOX_RMD_STEP(F3, dd, aa, bb, cc, x[11], 13, 0x5C4DD124u);
    MOX_RMD_STEP(F2, c, d, a, b, x[13], 8, 0x5A827999u);
    MOX_RMD_STEP(F3, cc, dd, aa, bb, x[3], 15, 0x5C4DD124u);
    MOX_RMD_STEP(F2, b, c, d, a, x[1], 13, 0x5A827999u);
    MOX_RMD_STEP(F3, bb, cc, dd, aa, x[7], 7, 0x5C4DD124u);
    MOX_RMD_STEP(F2, a, b, c, d, x[10], 11, 0x5A827999u);
    MOX_RMD_STEP(F3, aa, bb, cc, dd, x[0], 12, 0x5C4DD124u);
    MOX_RMD_STEP(F2, d, a, b, c, x[6], 9, 0x5A827999u);
    MOX_RMD_STEP(F3, dd, aa, bb, cc, x[13], 8, 0x5C4DD124u);
    MOX_RMD_STEP(F2, c, d, a, b, x[15], 7, 0x5A827999u);
    MOX_RMD_STEP(F3, cc, dd, aa, bb, x[5], 9, 0x5C4DD124u);
    MOX_RMD_STEP(F2, b, c, d, a, x[3], 15, 0x5A827999u);
    MOX_RMD_STEP(F3, bb, cc, dd, aa, x[10], 11, 0x5C4DD124u);
    MOX_RMD_STEP(F2, a, b, c, d, x[12], 7, 0x5A827999u);
    MOX_RMD_STEP(F3, aa, bb, cc, dd, x[14], 7, 0x5C4DD124u);
    MOX_RMD_STEP(F2, d, a, b, c, x[0], 12, 0x5A827999u);
    MOX_RMD_STEP(F3, dd, aa, bb, cc, x[15], 7, 0x5C4DD124u);
    MOX_RMD_STEP(F2, c, d, a, b, x[9], 15, 0x5A827999u);
    MOX_RMD_STEP(F3, cc, dd, aa, bb, x[8], 12, 0x5C4DD124u);
    MOX_RMD_STEP(F2, b, c, d, a, x[5], 9, 0x5A827999u);
    MOX_RMD_STEP(F3, bb, cc, dd, aa, x[12], 7, 0x5C4DD124u);
    MOX_RMD_STEP(F2, a, b, c, d, x[2], 11, 0x5A827999u);
    MOX_RMD_STEP(F3, aa, bb, cc, dd, x[4], 6, 0x5C4DD124u);
    MOX_RMD_STEP(F2, d, a, b, c, x[14], 7, 0x5A827999u);
    MOX_RMD_STEP(F3, dd, aa, bb, cc, x[9], 15, 0x5C4DD124u);
    MOX_RMD_STEP(F2, c, d, a, b, x[11], 13, 0x5A827999u);
    MOX_RMD_STEP(F3, cc, dd, aa, bb, x[1], 13, 0x5C4DD124u);
    MOX_RMD_STEP(F2, b, c, d, a, x[8], 12, 0x5A827999u);
    MOX_RMD_STEP(F3, bb, cc, dd, aa, x[2], 11, 0x5C4DD124u);
}

// Third round: the left line uses F3 and the right line uses F2. The right line thus runs the
// round functions in the reverse of the left line's order.
[[gnu::always_inline]] inline void Round3(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& aa,
                                         uint32_t& bb, uint32_t& cc, uint32_t& dd, const uint32_t* x) {
    MOX_RMD_STEP(F3, a, b, c, d, x[3], 11, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, aa, bb, cc, dd, x[15], 9, 0x6D703EF3u);
    MOX_RMD_STEP(F3, d, a, b, c, x[10], 13, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, dd, aa, bb, cc, x[5], 7, 0x6D703EF3u);
    MOX_RMD_STEP(F3, c, d, a, b, x[14], 6, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, cc, dd, aa, bb, x[1], 15, 0x6D703EF3u);
    MOX_RMD_STEP(F3, b, c, d, a, x[4], 7, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, bb, cc, dd, aa, x[3], 11, 0x6D703EF3u);
    MOX_RMD_STEP(F3, a, b, c, d, x[9], 14, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, aa, bb, cc, dd, x[7], 8, 0x6D703EF3u);
    MOX_RMD_STEP(F3, d, a, b, c, x[15], 9, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, dd, aa, bb, cc, x[14], 6, 0x6D703EF3u);
    MOX_RMD_STEP(F3, c, d, a, b, x[8], 13, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, cc, dd, aa, bb, x[6], 6, 0x6D703EF3u);
    MOX_RMD_STEP(F3, b, c, d, a, x[1], 15, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, bb, cc, dd, aa, x[9], 14, 0x6D703EF3u);
    MOX_RMD_STEP(F3, a, b, c, d, x[2], 14, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, aa, bb, cc, dd, x[11], 12, 0x6D703EF3u);
    MOX_RMD_STEP(F3, d, a, b, c, x[7], 8, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, dd, aa, bb, cc, x[8], 13, 0x6D703EF3u);
    MOX_RMD_STEP(F3, c, d, a, b, x[0], 13, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, cc, dd, aa, bb, x[12], 5, 0x6D703EF3u);
    MOX_RMD_STEP(F3, b, c, d, a, x[6], 6, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, bb, cc, dd, aa, x[2], 14, 0x6D703EF3u);
    MOX_RMD_STEP(F3, a, b, c, d, x[13], 5, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, aa, bb, cc, dd, x[10], 13, 0x6D703EF3u);
    MOX_RMD_STEP(F3, d, a, b, c, x[11], 12, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, dd, aa, bb, cc, x[0], 13, 0x6D703EF3u);
    MOX_RMD_STEP(F3, c, d, a, b, x[5], 7, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, cc, dd, aa, bb, x[4], 7, 0x6D703EF3u);
    MOX_RMD_STEP(F3, b, c, d, a, x[12], 5, 0x6ED9EBA1u);
    MOX_RMD_STEP(F2, bb, cc, dd, aa, x[13], 5, 0x6D703EF3u);
}

// Fourth round: the left line uses F4, and the right line uses F1 with a zero constant, mirroring
// the first round.
[[gnu::always_inline]] inline void Round4(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& aa,
                                         uint32_t& bb, uint32_t& cc, uint32_t& dd, const uint32_t* x) {
    MOX_RMD_STEP(F4, a, b, c, d, x[1], 11, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, aa, bb, cc, dd, x[8], 15, 0x00000000u);
    MOX_RMD_STEP(F4, d, a, b, c, x[9], 12, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, dd, aa, bb, cc, x[6], 5, 0x00000000u);
    MOX_RMD_STEP(F4, c, d, a, b, x[11], 14, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, cc, dd, aa, bb, x[4], 8, 0x00000000u);
    MOX_RMD_STEP(F4, b, c, d, a, x[10], 15, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, bb, cc, dd, aa, x[1], 11, 0x00000000u);
    MOX_RMD_STEP(F4, a, b, c, d, x[0], 14, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, aa, bb, cc, dd, x[3], 14, 0x00000000u);
    MOX_RMD_STEP(F4, d, a, b, c, x[8], 15, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, dd, aa, bb, cc, x[11], 14, 0x00000000u);
    MOX_RMD_STEP(F4, c, d, a, b, x[12], 9, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, cc, dd, aa, bb, x[15], 6, 0x00000000u);
    MOX_RMD_STEP(F4, b, c, d, a, x[4], 8, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, bb, cc, dd, aa, x[0], 14, 0x00000000u);
    MOX_RMD_STEP(F4, a, b, c, d, x[13], 9, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, aa, bb, cc, dd, x[5], 6, 0x00000000u);
    MOX_RMD_STEP(F4, d, a, b, c, x[3], 14, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, dd, aa, bb, cc, x[12], 9, 0x00000000u);
    MOX_RMD_STEP(F4, c, d, a, b, x[7], 5, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, cc, dd, aa, bb, x[2], 12, 0x00000000u);
    MOX_RMD_STEP(F4, b, c, d, a, x[15], 6, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, bb, cc, dd, aa, x[13], 9, 0x00000000u);
    MOX_RMD_STEP(F4, a, b, c, d, x[14], 8, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, aa, bb, cc, dd, x[9], 12, 0x00000000u);
    MOX_RMD_STEP(F4, d, a, b, c, x[5], 6, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, dd, aa, bb, cc, x[7], 5, 0x00000000u);
    MOX_RMD_STEP(F4, c, d, a, b, x[6], 5, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, cc, dd, aa, bb, x[10], 15, 0x00000000u);
    MOX_RMD_STEP(F4, b, c, d, a, x[2], 12, 0x8F1BBCDCu);
    MOX_RMD_STEP(F1, bb, cc, dd, aa, x[14], 8, 0x00000000u);
}

// Processes count consecutive 64-byte blocks starting at p, updating the four state words in
// place. A count of zero leaves the state untouched.
void RipeMD128Compress(uint32_t state[4], const uint8_t* p, size_t count) noexcept {
    for (; count; --count, p += 64) {
        uint32_t x[16];
        LoadBlock(p, x);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // In this variant both lines start from the same four state words.
        uint32_t aa = a, bb = b, cc = c, dd = d;
        Round1(a, b, c, d, aa, bb, cc, dd, x);
        Round2(a, b, c, d, aa, bb, cc, dd, x);
        Round3(a, b, c, d, aa, bb, cc, dd, x);
        Round4(a, b, c, d, aa, bb, cc, dd, x);
        // The lines meet crosswise.
        const uint32_t t = state[1] + c + dd;
        state[1] = state[2] + d + aa;
        state[2] = state[3] + a + bb;
        state[3] = state[0] + b + cc;
        state[0] = t;
    }
}

// Eight state words: words 0 to 3 seed the left line and words 4 to 7 seed the right, so the two
// lines start from different values.
void RipeMD256Compress(uint32_t state[8], const uint8_t* p, size_t count) noexcept {
    for (; count; --count, p += 64) {
        uint32_t x[16];
        LoadBlock(p, x);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t aa = state[4], bb = state[5], cc = state[6], dd = state[7];
        // After each round one word changes lines: a, then b, c and d.
        Round1(a, b, c, d, aa, bb, cc, dd, x);
        std::swap(a, aa);
        Round2(a, b, c, d, aa, bb, cc, dd, x);
        std::swap(b, bb);
        Round3(a, b, c, d, aa, bb, cc, dd, x);
        std::swap(c, cc);
        Round4(a, b, c, d, aa, bb, cc, dd, x);
        std::swap(d, dd);
        // Each line's final registers are added back only to the words it started from. There is
        // no cross sum as in the 128-bit version, because the swaps have already mixed the lines,
        // including the swap of d after the last round.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += aa;
        state[5] += bb;
        state[6] += cc;
        state[7] += dd;
    }
}

}  // namespace detail

// 16 is the digest size in bytes, which is the four little-endian state words that Transform reads
// from FDigest.
constinit const THashClassOf<THash_RipeMD128> THash_RipeMD128::Descriptor{
    "THash_RipeMD128", &THash_MD4::Descriptor, 16, "THash_RipeMD128.TestVector not implemented 30"};
// 32 bytes hold the eight state words, the left line's four followed by the right line's four.
constinit const THashClassOf<THash_RipeMD256> THash_RipeMD256::Descriptor{
    "THash_RipeMD256", &THash_MD4::Descriptor, 32, "THash_RipeMD256.TestVector not implemented 31"};

// The chaining state lives in FDigest as little-endian bytes. It is loaded, run through all count
// blocks, and written back on every call, so blocks must hold count*64 bytes.
void THash_RipeMD128::Transform(const uint8_t* blocks, size_t count) {
    uint32_t state[4];
    for (int i = 0; i < 4; ++i) state[i] = LoadLE32(FDigest + 4 * i);
    detail::RipeMD128Compress(state, blocks, count);
    for (int i = 0; i < 4; ++i) StoreLE32(FDigest + 4 * i, state[i]);
}

void THash_RipeMD256::Init() {
    // The base Init runs first. The stores below then fill bytes 16 to 31 of FDigest, the part
    // that Transform reads as state[4] to state[7].
    THash_MD4::Init();
    // The right line starts from its own four words.
    constexpr uint32_t right[4] = {0x76543210u, 0xFEDCBA98u, 0x89ABCDEFu, 0x01234567u};
    // Stored little-endian at offsets 16, 20, 24 and 28, so LoadLE32 in Transform reads back
    // exactly these values.
    for (int i = 0; i < 4; ++i) StoreLE32(FDigest + 16 + 4 * i, right[i]);
}

// Same load, compress and store cycle as the 128-bit Transform, but over all eight words (32
// bytes) of FDigest.
void THash_RipeMD256::Transform(const uint8_t* blocks, size_t count) {
    uint32_t state[8];
    for (int i = 0; i < 8; ++i) state[i] = LoadLE32(FDigest + 4 * i);
    detail::RipeMD256Compress(state, blocks, count);
    for (int i = 0; i < 8; ++i) StoreLE32(FDigest + 4 * i, state[i]);
}

}  // namespace mox
