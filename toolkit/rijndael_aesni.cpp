// Rijndael engine on the AES instructions of x86 processors.
//
// The instructions compute exactly the rounds of the table engine and read the same
// schedule, including the decryption half of the equivalent inverse cipher; the key
// expansion stays in software for every key size. The functions carry target attributes,
// so the library builds for baseline x86-64 and only runs this code where the processor
// reports the instructions.

#include "toolkit/rijndael_core.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define MOX_AESNI __attribute__((target("aes,sse2")))

namespace mox::detail {

namespace {

template <int32_t R>
struct Keys {
    __m128i k[R + 1];
};

template <int32_t R>
MOX_AESNI inline void LoadKeys(const uint8_t* p, Keys<R>& keys) {
#pragma GCC unroll 16
    for (int32_t i = 0; i <= R; ++i) keys.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
}

MOX_AESNI inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
MOX_AESNI inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// All rounds but the last; the caller finishes with AESENCLAST, often with a key that has
// the next chaining xor folded in, which takes that xor off the serial path.
template <int32_t R>
MOX_AESNI inline __m128i EncRounds(const Keys<R>& e, __m128i b) {
    b = _mm_xor_si128(b, e.k[0]);
#pragma GCC unroll 16
    for (int32_t r = 1; r < R; ++r) b = _mm_aesenc_si128(b, e.k[r]);
    return b;
}

// Decryption keys are held in use order: d.k[0] is round key R of the decryption half.
template <int32_t R>
MOX_AESNI inline void LoadDecKeys(const uint8_t* schedule, Keys<R>& d) {
    const uint8_t* p = schedule + RijndaelDecryptOffset;
#pragma GCC unroll 16
    for (int32_t i = 0; i <= R; ++i) d.k[i] = Load(p + 16 * (R - i));
}

template <int32_t R>
MOX_AESNI inline __m128i DecRounds(const Keys<R>& d, __m128i b) {
    b = _mm_xor_si128(b, d.k[0]);
#pragma GCC unroll 16
    for (int32_t r = 1; r < R; ++r) b = _mm_aesdec_si128(b, d.k[r]);
    return b;
}

// Eight blocks at once keep both AES units of current processors busy.
template <int32_t R>
MOX_AESNI inline void DecRounds8(const Keys<R>& d, __m128i x[8]) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(x[i], d.k[0]);
#pragma GCC unroll 16
    for (int32_t r = 1; r < R; ++r) {
        const __m128i k = d.k[r];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) x[i] = _mm_aesdec_si128(x[i], k);
    }
}

template <int32_t R>
MOX_AESNI inline void EncRounds8(const Keys<R>& e, __m128i x[8]) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(x[i], e.k[0]);
#pragma GCC unroll 16
    for (int32_t r = 1; r < R; ++r) {
        const __m128i k = e.k[r];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) x[i] = _mm_aesenc_si128(x[i], k);
    }
}

template <int32_t R>
struct Runs {
    MOX_AESNI static void Encrypt(const uint8_t* s, uint8_t* block) {
        Keys<R> e;
        LoadKeys<R>(s, e);
        Store(block, _mm_aesenclast_si128(EncRounds<R>(e, Load(block)), e.k[R]));
    }
    MOX_AESNI static void Decrypt(const uint8_t* s, uint8_t* block) {
        Keys<R> d;
        LoadDecKeys<R>(s, d);
        Store(block, _mm_aesdeclast_si128(DecRounds<R>(d, Load(block)), d.k[R]));
    }

    // C = E(P ^ F), F' = C ^ F. The next block's input, P' ^ F', is produced by the last
    // round itself: AESENCLAST with the key kR ^ P' ^ F equals C ^ P' ^ F.
    MOX_AESNI static void EncryptCTS(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n,
                                     uint8_t* fb) {
        if (n == 0) return;
        Keys<R> e;
        LoadKeys<R>(s, e);
        __m128i f = Load(fb);
        __m128i x = _mm_xor_si128(Load(src), f);
        for (size_t i = 0; i + 1 < n; ++i) {
            __m128i b = EncRounds<R>(e, x);
            __m128i next = _mm_xor_si128(Load(src + 16), f);  // P' ^ F, known early
            __m128i c = _mm_aesenclast_si128(b, e.k[R]);
            x = _mm_aesenclast_si128(b, _mm_xor_si128(e.k[R], next));  // C ^ P' ^ F = P' ^ F'
            Store(dst, c);
            f = _mm_xor_si128(c, f);
            src += 16;
            dst += 16;
        }
        __m128i c = _mm_aesenclast_si128(EncRounds<R>(e, x), e.k[R]);
        Store(dst, c);
        Store(fb, _mm_xor_si128(c, f));
    }

    // P = D(C) ^ F, F' = C ^ F: every F is known from the ciphertext alone, so blocks
    // decrypt eight at a time; the xor with F rides in AESDECLAST's key.
    MOX_AESNI static void DecryptCTS(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n,
                                     uint8_t* fb) {
        Keys<R> d;
        LoadDecKeys<R>(s, d);
        __m128i f = Load(fb);
        const __m128i last = d.k[R];
        for (; n >= 8; n -= 8, src += 128, dst += 128) {
            __m128i c[8], x[8], fi[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) c[i] = x[i] = Load(src + 16 * i);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                fi[i] = f;
                f = _mm_xor_si128(c[i], f);
            }
            DecRounds8<R>(d, x);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) Store(dst + 16 * i, _mm_aesdeclast_si128(x[i], _mm_xor_si128(last, fi[i])));
        }
        for (; n; --n, src += 16, dst += 16) {
            __m128i c = Load(src);
            Store(dst, _mm_aesdeclast_si128(DecRounds<R>(d, c), _mm_xor_si128(last, f)));
            f = _mm_xor_si128(c, f);
        }
        Store(fb, f);
    }

    // C = E(P ^ C_prev); the next input P' ^ C again comes out of the last round.
    MOX_AESNI static void EncryptCBC(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n,
                                     uint8_t* fb) {
        if (n == 0) return;
        Keys<R> e;
        LoadKeys<R>(s, e);
        __m128i x = _mm_xor_si128(Load(src), Load(fb));
        for (size_t i = 0; i + 1 < n; ++i) {
            __m128i b = EncRounds<R>(e, x);
            __m128i next = Load(src + 16);
            Store(dst, _mm_aesenclast_si128(b, e.k[R]));
            x = _mm_aesenclast_si128(b, _mm_xor_si128(e.k[R], next));
            src += 16;
            dst += 16;
        }
        __m128i c = _mm_aesenclast_si128(EncRounds<R>(e, x), e.k[R]);
        Store(dst, c);
        Store(fb, c);
    }

    MOX_AESNI static void DecryptCBC(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n,
                                     uint8_t* fb) {
        Keys<R> d;
        LoadDecKeys<R>(s, d);
        __m128i f = Load(fb);
        const __m128i last = d.k[R];
        for (; n >= 8; n -= 8, src += 128, dst += 128) {
            __m128i c[8], x[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) c[i] = x[i] = Load(src + 16 * i);
            DecRounds8<R>(d, x);
            Store(dst, _mm_aesdeclast_si128(x[0], _mm_xor_si128(last, f)));
#pragma GCC unroll 8
            for (int i = 1; i < 8; ++i) Store(dst + 16 * i, _mm_aesdeclast_si128(x[i], _mm_xor_si128(last, c[i - 1])));
            f = c[7];
        }
        for (; n; --n, src += 16, dst += 16) {
            __m128i c = Load(src);
            Store(dst, _mm_aesdeclast_si128(DecRounds<R>(d, c), _mm_xor_si128(last, f)));
            f = c;
        }
        Store(fb, f);
    }

    MOX_AESNI static void EncryptECB(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n) {
        Keys<R> e;
        LoadKeys<R>(s, e);
        for (; n >= 8; n -= 8, src += 128, dst += 128) {
            __m128i x[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) x[i] = Load(src + 16 * i);
            EncRounds8<R>(e, x);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) Store(dst + 16 * i, _mm_aesenclast_si128(x[i], e.k[R]));
        }
        for (; n; --n, src += 16, dst += 16) Store(dst, _mm_aesenclast_si128(EncRounds<R>(e, Load(src)), e.k[R]));
    }

    MOX_AESNI static void DecryptECB(const uint8_t* s, const uint8_t* src, uint8_t* dst, size_t n) {
        Keys<R> d;
        LoadDecKeys<R>(s, d);
        for (; n >= 8; n -= 8, src += 128, dst += 128) {
            __m128i x[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) x[i] = Load(src + 16 * i);
            DecRounds8<R>(d, x);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) Store(dst + 16 * i, _mm_aesdeclast_si128(x[i], d.k[R]));
        }
        for (; n; --n, src += 16, dst += 16) Store(dst, _mm_aesdeclast_si128(DecRounds<R>(d, Load(src)), d.k[R]));
    }
};

#define MOX_RIJNDAEL_DISPATCH(call)                       \
    switch (RijndaelSafeRounds(rounds)) {                 \
        case 12: Runs<12>::call; break;                   \
        case 14: Runs<14>::call; break;                   \
        default: Runs<10>::call; break;                   \
    }

void HEncrypt(const uint8_t* k, int32_t rounds, uint8_t* b) noexcept { MOX_RIJNDAEL_DISPATCH(Encrypt(k, b)) }
void HDecrypt(const uint8_t* k, int32_t rounds, uint8_t* b) noexcept { MOX_RIJNDAEL_DISPATCH(Decrypt(k, b)) }
void HEncryptCTS(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptCTS(k, s, d, n, f))
}
void HDecryptCTS(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptCTS(k, s, d, n, f))
}
void HEncryptCBC(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptCBC(k, s, d, n, f))
}
void HDecryptCBC(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptCBC(k, s, d, n, f))
}
void HEncryptECB(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptECB(k, s, d, n))
}
void HDecryptECB(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptECB(k, s, d, n))
}

#undef MOX_RIJNDAEL_DISPATCH

constexpr TRijndaelEngine HardwareEngine = {
    "aes-ni",    HEncrypt,    HDecrypt,    HEncryptCTS, HDecryptCTS,
    HEncryptCBC, HDecryptCBC, HEncryptECB, HDecryptECB,
};

}  // namespace

const TRijndaelEngine* RijndaelHardwareEngine() noexcept {
    // May run from static initialisers, before the run-time's own processor probe.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") ? &HardwareEngine : nullptr;
}

}  // namespace mox::detail

#else  // not x86

namespace mox::detail {
const TRijndaelEngine* RijndaelHardwareEngine() noexcept { return nullptr; }
}  // namespace mox::detail

#endif
