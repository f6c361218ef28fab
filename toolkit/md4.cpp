// THash_MD4: block buffering, padding and length shared by the digests of this family,
// and the MD4 compression function (three rounds of sixteen steps).

#include <bit>
#include <cstring>

#include "mox/toolkit.h"
#include "toolkit/hash_compress.h"

namespace mox {

namespace detail {

namespace {

// Written so that x, the word the previous step produced, enters as late as possible.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// G gives the bitwise majority of its three inputs, and H gives their parity.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & (y | z)) | (y & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }

}  // namespace

// One step adds the message word and the constant to a, adds f of the other three registers, then
// rotates left by s. The callers rotate the roles of the registers, so each register is updated
// every fourth step.
#define MOX_MD4_STEP(f, a, b, c, d, x, s, k) a = std::rotl((a + (x) + (k)) + f(b, c, d), s)

// Handles count consecutive 64-byte blocks starting at p. The chaining words stay in locals for
// the whole run and are written back once at the end; a count of zero writes them back unchanged.
void MD4Compress(uint32_t state[4], const uint8_t* p, size_t count) noexcept {
    uint32_t h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3];
    for (; count; --count, p += 64) {
        uint32_t x[16];
        // The words are loaded little-endian, so p needs no particular alignment.
        for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3;

        // Round one takes the words in order with a constant of zero. Rounds two and three take
        // them in permuted orders, each with its own constant and shift set.
        MOX_MD4_STEP(F, a, b, c, d, x[0], 3, 0u);
        MOX_MD4_STEP(F, d, a, b, c, x[1], 7, 0u);
        MOX_MD4_STEP(F, c, d, a, b, x[2], 11, 0u);
        MOX_MD4_STEP(F, b, c, d, a, x[3], 19, 0u);
        MOX_MD4_STEP(F, a, b, c, d, x[4], 3, 0u);
        MOX_MD4_STEP(F, d, a, b, c, x[5], 7, 0u);
        MOX_MD4_STEP(F, c, d, a, b, x[6], 11, 0u);
        MOX_MD4_STEP(F, b, c, d, a, x[7], 19, 0u);
        MOX_MD4_STEP(F, a, b, c, d, x[8], 3, 0u);
        MOX_MD4_STEP(F, d, a, b, c, x[9], 7, 0u);
        MOX_MD4_STEP(F, c, d, a, b, x[10], 11, 0u);
        MOX_MD4_STEP(F, b, c, d, a, x[11], 19, 0u);
        MOX_MD4_STEP(F, a, b, c, d, x[12], 3, 0u);
        MOX_MD4_STEP(F, d, a, b, c, x[13], 7, 0u);
        MOX_MD4_STEP(F, c, d, a, b, x[14], 11, 0u);
        MOX_MD4_STEP(F, b, c, d, a, x[15], 19, 0u);

        constexpr uint32_t k2 = 0x5A827999u;
        MOX_MD4_STEP(G, a, b, c, d, x[0], 3, k2);
        MOX_MD4_STEP(G, d, a, b, c, x[4], 5, k2);
        MOX_MD4_STEP(G, c, d, a, b, x[8], 9, k2);
        MOX_MD4_STEP(G, b, c, d, a, x[12], 13, k2);
        MOX_MD4_STEP(G, a, b, c, d, x[1], 3, k2);
        MOX_MD4_STEP(G, d, a, b, c, x[5], 5, k2);
        MOX_MD4_STEP(G, c, d, a, b, x[9], 9, k2);
        MOX_MD4_STEP(G, b, c, d, a, x[13], 13, k2);
        MOX_MD4_STEP(G, a, b, c, d, x[2], 3, k2);
        MOX_MD4_STEP(G, d, a, b, c, x[6], 5, k2);
        MOX_MD4_STEP(G, c, d, a, b, x[10], 9, k2);
        MOX_MD4_STEP(G, b, c, d, a, x[14], 13, k2);
        MOX_MD4_STEP(G, a, b, c, d, x[3], 3, k2);
        MOX_MD4_STEP(G, d, a, b, c, x[7], 5, k2);
        MOX_MD4_STEP(G, c, d, a, b, x[11], 9, k2);
        MOX_MD4_STEP(G, b, c, d, a, x[15], 13, k2);

        constexpr uint32_t k3 = 0x6ED9EBA1u;
        MOX_MD4_STEP(H, a, b, c, d, x[0], 3, k3);
        MOX_MD4_STEP(H, d, a, b, c, x[8], 9, k3);
        MOX_MD4_STEP(H, c, d, a, b, x[4], 11, k3);
        MOX_MD4_STEP(H, b, c, d, a, x[12], 15, k3);
        MOX_MD4_STEP(H, a, b, c, d, x[2], 3, k3);
        MOX_MD4_STEP(H, d, a, b, c, x[10], 9, k3);
        MOX_MD4_STEP(H, c, d, a, b, x[6], 11, k3);
        MOX_MD4_STEP(H, b, c, d, a, x[14], 15, k3);
        MOX_MD4_STEP(H, a, b, c, d, x[1], 3, k3);
        MOX_MD4_STEP(H, d, a, b, c, x[9], 9, k3);
        MOX_MD4_STEP(H, c, d, a, b, x[5], 11, k3);
        MOX_MD4_STEP(H, b, c, d, a, x[13], 15, k3);
        MOX_MD4_STEP(H, a, b, c, d, x[3], 3, k3);
        MOX_MD4_STEP(H, d, a, b, c, x[11], 9, k3);
        MOX_MD4_STEP(H, c, d, a, b, x[7], 11, k3);
        MOX_MD4_STEP(H, b, c, d, a, x[15], 15, k3);

        // Feed-forward: each round output is added, modulo 2^32, to the chaining word the block
        // started from.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
    }
    state[0] = h0;
    state[1] = h1;
    state[2] = h2;
    state[3] = h3;
}

#undef MOX_MD4_STEP

}  // namespace detail

constinit const THashClassOf<THash_MD4> THash_MD4::Descriptor{
    "THash_MD4", &THash::Descriptor, 16, "THash_MD4.TestVector not implemented 28"};

namespace {

// The ten initial chaining words of RIPEMD-320; the first four are those of MD4 and
// RIPEMD-128, the only ones those two read.
constexpr uint32_t InitialWords[10] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u,
                                       0x76543210u, 0xFEDCBA98u, 0x89ABCDEFu, 0x01234567u, 0x3C2D1E0Fu};

}  // namespace

// The digest and buffer start out zeroed, but Init must still run before Calc, because Init loads
// the initial words and resets the count.
THash_MD4::THash_MD4(THashClass cls, TProtection* AProtection) : THash(cls, AProtection) {
    std::memset(FDigest, 0, sizeof FDigest);
    std::memset(FBuffer, 0, sizeof FBuffer);
}

THash_MD4::~THash_MD4() {
    SecureZero(FDigest, sizeof FDigest);
    SecureZero(FBuffer, sizeof FBuffer);
}

void THash_MD4::Init() {
    std::memset(FBuffer, 0, sizeof FBuffer);
    // All ten words are stored, so FDigest holds at least 40 bytes; Transform reads and writes
    // only the first four.
    for (int i = 0; i < 10; ++i) StoreLE32(FDigest + 4 * i, InitialWords[i]);
    FCount = 0;
    Protect(true);
}

// FCount is the total number of bytes absorbed, and FCount % 64 is how many wait in FBuffer. For
// example, with 60 waiting and 10 new bytes, 4 bytes complete the block, it is transformed, and
// the remaining 6 start the next buffer, which matches 70 % 64 = 6.
void THash_MD4::Calc(const void* Data, int32_t DataSize) {
    // Zero and negative sizes add nothing.
    if (DataSize <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    size_t n = size_t(DataSize);
    const size_t waiting = size_t(FCount % 64);
    FCount += n;
    if (waiting > 0) {
        // Too few bytes to fill the block: they only join the buffer.
        if (n < 64 - waiting) {
            std::memcpy(FBuffer + waiting, p, n);
            return;
        }
        std::memcpy(FBuffer + waiting, p, 64 - waiting);
        Transform(FBuffer, 1);
        p += 64 - waiting;
        n -= 64 - waiting;
    }
    if (n >= 64) {
        // Whole blocks straight from the caller's memory.
        Transform(p, n / 64);
        // Skips past the whole blocks; the remainder, under 64 bytes, is kept for the next call or
        // for Done.
        p += n & ~size_t(63);
        n &= 63;
    }
    std::memcpy(FBuffer, p, n);
}

void THash_MD4::Done() {
    // Padding is a 0x80 byte, then zeros, then the bit length in the last eight bytes. With 55
    // bytes pending the marker lands at 55 and the length fits in the same block. With 56 or more
    // pending, i exceeds 56 and a second block is needed.
    size_t i = size_t(FCount % 64);
    FBuffer[i++] = 0x80;
    if (i > 56) {
        std::memset(FBuffer + i, 0, 64 - i);
        Transform(FBuffer, 1);
        i = 0;
    }
    std::memset(FBuffer + i, 0, 64 - i);
    StoreLE64(FBuffer + 56, FCount * 8);
    Transform(FBuffer, 1);
    // The buffer is wiped, while FDigest keeps the result.
    SecureZero(FBuffer, sizeof FBuffer);
    Protect(false);
}

// The chaining words live in FDigest as little-endian bytes and are converted to words around each
// compression call.
void THash_MD4::Transform(const uint8_t* blocks, size_t count) {
    uint32_t state[4];
    for (int i = 0; i < 4; ++i) state[i] = LoadLE32(FDigest + 4 * i);
    detail::MD4Compress(state, blocks, count);
    for (int i = 0; i < 4; ++i) StoreLE32(FDigest + 4 * i, state[i]);
}

}  // namespace mox
