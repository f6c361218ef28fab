// The eight chaining modes of TCipher over its one-block Encode and Decode.
//
// F is the feedback register, B the scratch block, BS the block size. Whole blocks of the
// block modes go through CodeBlocks, which a concrete cipher may run in bulk; tails and
// the byte modes use Encode directly.
#include <cstdint>
#include <cstring>
#include <string>

#include "mox/toolkit.h"

namespace mox {

void TCipher::Encode(void*) {}

void TCipher::Decode(void*) {}

void TCipher::CodeBlocks(TBlockRun run, const uint8_t* src, uint8_t* dst, size_t blocks) {
    const size_t bs = size_t(FBufSize);
    uint8_t* const f = FFeedback;
    uint8_t* const b = FBuffer;
    for (size_t i = 0; i < blocks; ++i, src += bs, dst += bs) {
        switch (run) {
            case brEncodeCTS:  // T = E(S ^ F); F = T ^ F
                XORBuffers(src, f, int32_t(bs), dst);
                Encode(dst);
                XORBuffers(dst, f, int32_t(bs), f);
                break;
            case brEncodeCBC:  // T = E(S ^ F); F = T
                XORBuffers(src, f, int32_t(bs), dst);
                Encode(dst);
                std::memcpy(f, dst, bs);
                break;
            case brDecodeCTS:  // T = D(C) ^ F; F = C ^ F (C kept in B: T may be C)
                std::memcpy(b, src, bs);
                std::memmove(dst, b, bs);
                Decode(dst);
                XORBuffers(dst, f, int32_t(bs), dst);
                XORBuffers(b, f, int32_t(bs), f);
                break;
            case brDecodeCBC:  // T = D(C) ^ F; F = C
                std::memcpy(b, src, bs);
                std::memmove(dst, b, bs);
                Decode(dst);
                XORBuffers(dst, f, int32_t(bs), dst);
                std::memcpy(f, b, bs);
                break;
            case brEncodeECB:
                std::memmove(dst, src, bs);
                Encode(dst);
                break;
            case brDecodeECB:
                std::memmove(dst, src, bs);
                Decode(dst);
                break;
        }
    }
}

// The tail of cmCTS and cmCBC in both directions: T = S ^ E(F) over n bytes; F ^= E(F).
// The tail's bytes do not enter F.
void TCipher::EncodeTail(const uint8_t* src, uint8_t* dst, size_t n) {
    const int32_t bs = FBufSize;
    std::memcpy(FBuffer, FFeedback, size_t(bs));
    Encode(FBuffer);
    if (dst) XORBuffers(src, FBuffer, int32_t(n), dst);
    XORBuffers(FFeedback, FBuffer, bs, FFeedback);
}

namespace {

// Shifts F one byte towards its start and appends last.
inline void ShiftIn(uint8_t* f, size_t bs, uint8_t last) {
    std::memmove(f, f + 1, bs - 1);
    f[bs - 1] = last;
}

// Source and Dest must be one address or not overlap; when a caller breaks that, the
// input is first moved to Dest, so the result is still defined.
const uint8_t* Untangle(const uint8_t* s, uint8_t* t, size_t n) {
    const auto a = reinterpret_cast<uintptr_t>(s), b = reinterpret_cast<uintptr_t>(t);
    if (a == b || a + n <= b || b + n <= a) return s;
    std::memmove(t, s, n);
    return t;
}

[[noreturn]] void RaiseIncompleteBlock(const TCipher& c, int32_t size) {
    throw ECipherException(ceIncompleteBlock,
                           std::string(c.ClassType()->ClassName()) + " codes whole blocks only in cmECB: " +
                               std::to_string(size) + " bytes is not a multiple of " +
                               std::to_string(c.BufSize()) + ".");
}

}  // namespace

void TCipher::EncodeBuffer(const void* Source, void* Dest, int32_t DataSize) {
    CheckInitialized();
    const size_t bs = size_t(FBufSize);
    if (DataSize <= 0 || bs == 0) return;
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* t = static_cast<uint8_t*>(Dest);
    const size_t n = size_t(DataSize), blocks = n / bs, tail = n % bs;
    uint8_t* const f = FFeedback;
    uint8_t* const b = FBuffer;

    switch (FMode) {
        case cmCTS:
        case cmCBC:
            s = Untangle(s, t, n);
            CodeBlocks(FMode == cmCTS ? brEncodeCTS : brEncodeCBC, s, t, blocks);
            if (tail) EncodeTail(s + blocks * bs, t + blocks * bs, tail);
            break;
        case cmCFB:
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(b, f, bs);
                Encode(b);
                t[i] = uint8_t(s[i] ^ b[0]);
                ShiftIn(f, bs, t[i]);
            }
            break;
        case cmOFB:
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(b, f, bs);
                Encode(b);
                t[i] = uint8_t(s[i] ^ b[0]);
                ShiftIn(f, bs, b[0]);
            }
            break;
        case cmECB:
            // A tail cannot be decrypted again: refuse it before anything is written.
            if (tail) RaiseIncompleteBlock(*this, DataSize);
            CodeBlocks(brEncodeECB, Untangle(s, t, n), t, blocks);
            break;
        case cmCTSMAC:
        case cmCBCMAC:
            for (size_t i = 0; i < blocks; ++i, s += bs) {
                XORBuffers(s, f, int32_t(bs), b);
                Encode(b);
                if (FMode == cmCTSMAC)
                    XORBuffers(b, f, int32_t(bs), f);
                else
                    std::memcpy(f, b, bs);
            }
            if (tail) EncodeTail(nullptr, nullptr, tail);  // presence, not values
            break;
        case cmCFBMAC:
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(b, f, bs);
                Encode(b);
                ShiftIn(f, bs, uint8_t(s[i] ^ b[0]));
            }
            break;
        default:
            break;
    }
}

void TCipher::DecodeBuffer(const void* Source, void* Dest, int32_t DataSize) {
    CheckInitialized();
    const size_t bs = size_t(FBufSize);
    if (DataSize <= 0 || bs == 0) return;
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* t = static_cast<uint8_t*>(Dest);
    const size_t n = size_t(DataSize), blocks = n / bs, tail = n % bs;
    uint8_t* const f = FFeedback;
    uint8_t* const b = FBuffer;

    switch (FMode) {
        case cmCTS:
        case cmCBC:
            s = Untangle(s, t, n);
            CodeBlocks(FMode == cmCTS ? brDecodeCTS : brDecodeCBC, s, t, blocks);
            if (tail) EncodeTail(s + blocks * bs, t + blocks * bs, tail);
            break;
        case cmCFB:
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(b, f, bs);
                Encode(b);
                const uint8_t c = s[i];  // read before Dest (maybe the same byte) is written
                ShiftIn(f, bs, c);
                t[i] = uint8_t(c ^ b[0]);
            }
            break;
        case cmOFB:
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(b, f, bs);
                Encode(b);
                t[i] = uint8_t(s[i] ^ b[0]);
                ShiftIn(f, bs, b[0]);
            }
            break;
        case cmECB:
            if (tail) RaiseIncompleteBlock(*this, DataSize);
            CodeBlocks(brDecodeECB, Untangle(s, t, n), t, blocks);
            break;
        case cmCTSMAC:
        case cmCBCMAC:
        case cmCFBMAC:
            EncodeBuffer(Source, Dest, DataSize);
            break;
        default:
            break;
    }
}

}  // namespace mox
