// Rijndael key schedule and the table engine that runs on every processor.

#include <atomic>
#include <cstring>

#include "mox/rtl.h"
#include "toolkit/rijndael_core.h"
#include "toolkit/rijndael_tables.h"

namespace mox::detail {

namespace {

using namespace rijndael;

// Applies the S-box to each of the four bytes on its own, keeping every byte in its row position.
// Only the key expansion uses it.
inline uint32_t SubWord(uint32_t w) noexcept {
    return Word(SBox[w & 0xFF], SBox[(w >> 8) & 0xFF], SBox[(w >> 16) & 0xFF], SBox[w >> 24]);
}

// Row 0 sits in the low byte, so rotating right by 8 bits moves row 1 down to row 0 and row 0 up
// to row 3. That is the cyclic byte rotation of the schedule step.
inline uint32_t RotRight8(uint32_t w) noexcept { return (w >> 8) | (w << 24); }

// Reads word `word` past the pointer in little-endian order, so row 0 of the column lands in the
// low byte, which is the layout the tables assume.
inline uint32_t RoundKey(const uint8_t* schedule, int32_t word) noexcept {
    return LoadLE32(schedule + 4 * word);
}

// The state is four column words; T-table lookups merge SubBytes, ShiftRows and
// MixColumns. Round keys are read per round: they stay in L1 and leave registers free.
template <int32_t Rounds>
inline void EncryptState(const uint8_t* rk, uint32_t& s0, uint32_t& s1, uint32_t& s2,
                         uint32_t& s3) noexcept {
    const auto& T0 = Te.T0;
    const auto& T1 = Te.T1;
    const auto& T2 = Te.T2;
    const auto& T3 = Te.T3;
    // Initial AddRoundKey with round key 0, bytes 0-15 of rk.
    s0 ^= RoundKey(rk, 0);
    s1 ^= RoundKey(rk, 1);
    s2 ^= RoundKey(rk, 2);
    s3 ^= RoundKey(rk, 3);
#pragma GCC unroll 16
    // Each pass is one full round. Table T_r is indexed by the row-r byte of column (c + r) mod 4,
    // which performs ShiftRows, and the xor of the four lookups is the mixed column. Rounds - 1
    // passes follow the key addition, for example 9 with 10 rounds.
    for (int32_t r = 1; r < Rounds; ++r) {
        const uint8_t* k = rk + 16 * r;
        uint32_t t0 = T0[s0 & 0xFF] ^ T1[(s1 >> 8) & 0xFF] ^ T2[(s2 >> 16) & 0xFF] ^ T3[s3 >> 24];
        uint32_t t1 = T0[s1 & 0xFF] ^ T1[(s2 >> 8) & 0xFF] ^ T2[(s3 >> 16) & 0xFF] ^ T3[s0 >> 24];
        uint32_t t2 = T0[s2 & 0xFF] ^ T1[(s3 >> 8) & 0xFF] ^ T2[(s0 >> 16) & 0xFF] ^ T3[s1 >> 24];
        uint32_t t3 = T0[s3 & 0xFF] ^ T1[(s0 >> 8) & 0xFF] ^ T2[(s1 >> 16) & 0xFF] ^ T3[s2 >> 24];
        s0 = t0 ^ RoundKey(k, 0);
        s1 = t1 ^ RoundKey(k, 1);
        s2 = t2 ^ RoundKey(k, 2);
        s3 = t3 ^ RoundKey(k, 3);
    }
    // The final round has no MixColumns, so plain S-box bytes are packed back with Word using the
    // same ShiftRows selection, then round key Rounds at offset 16 * Rounds is added.
    const uint8_t* k = rk + 16 * Rounds;
    uint32_t t0 = Word(SBox[s0 & 0xFF], SBox[(s1 >> 8) & 0xFF], SBox[(s2 >> 16) & 0xFF], SBox[s3 >> 24]);
    uint32_t t1 = Word(SBox[s1 & 0xFF], SBox[(s2 >> 8) & 0xFF], SBox[(s3 >> 16) & 0xFF], SBox[s0 >> 24]);
    uint32_t t2 = Word(SBox[s2 & 0xFF], SBox[(s3 >> 8) & 0xFF], SBox[(s0 >> 16) & 0xFF], SBox[s1 >> 24]);
    uint32_t t3 = Word(SBox[s3 & 0xFF], SBox[(s0 >> 8) & 0xFF], SBox[(s1 >> 16) & 0xFF], SBox[s2 >> 24]);
    s0 = t0 ^ RoundKey(k, 0);
    s1 = t1 ^ RoundKey(k, 1);
    s2 = t2 ^ RoundKey(k, 2);
    s3 = t3 ^ RoundKey(k, 3);
}

// The equivalent inverse cipher: dk is the second half of the schedule, read from round
// key `Rounds` down to 0. N independent blocks go through each round together, which
// hides the latency of the table loads when the mode lets blocks decrypt in parallel.
template <int32_t Rounds, int N>
inline void DecryptStates(const uint8_t* dk, uint32_t (&io)[N][4]) noexcept {
    const auto& T0 = Td.T0;
    const auto& T1 = Td.T1;
    const auto& T2 = Td.T2;
    const auto& T3 = Td.T3;
    // A local copy: round keys are read through a byte pointer, which may alias the
    // caller's array, and would force the state to memory after every round.
    uint32_t s[N][4];
    // Decryption starts with round key Rounds of the decryption half. The expansion leaves that
    // key without InvMixColumns, so it equals the last encryption key.
    const uint8_t* k = dk + 16 * Rounds;
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b)
        for (int i = 0; i < 4; ++i) s[b][i] = io[b][i] ^ RoundKey(k, i);
#pragma GCC unroll 16
    // Round keys Rounds-1 down to 1 were passed through InvMixColumns during expansion, so each
    // inner round is four table lookups plus a key xor. Each round's key words are loaded once and
    // shared by all N blocks.
    for (int32_t r = Rounds - 1; r > 0; --r) {
        k = dk + 16 * r;
        const uint32_t k0 = RoundKey(k, 0), k1 = RoundKey(k, 1), k2 = RoundKey(k, 2), k3 = RoundKey(k, 3);
#pragma GCC unroll 8
        for (int b = 0; b < N; ++b) {
            const uint32_t s0 = s[b][0], s1 = s[b][1], s2 = s[b][2], s3 = s[b][3];
            // InvShiftRows shifts the other way: output column c takes row r from column (c - r)
            // mod 4. Column 0 therefore reads row 1 from s3 and row 3 from s1.
            s[b][0] = T0[s0 & 0xFF] ^ T1[(s3 >> 8) & 0xFF] ^ T2[(s2 >> 16) & 0xFF] ^ T3[s1 >> 24] ^ k0;
            s[b][1] = T0[s1 & 0xFF] ^ T1[(s0 >> 8) & 0xFF] ^ T2[(s3 >> 16) & 0xFF] ^ T3[s2 >> 24] ^ k1;
            s[b][2] = T0[s2 & 0xFF] ^ T1[(s1 >> 8) & 0xFF] ^ T2[(s0 >> 16) & 0xFF] ^ T3[s3 >> 24] ^ k2;
            s[b][3] = T0[s3 & 0xFF] ^ T1[(s2 >> 8) & 0xFF] ^ T2[(s1 >> 16) & 0xFF] ^ T3[s0 >> 24] ^ k3;
        }
    }
    // The last round uses only the inverse S-box and round key 0, which the decryption half keeps
    // unchanged. Results go back into io.
    const uint32_t k0 = RoundKey(dk, 0), k1 = RoundKey(dk, 1), k2 = RoundKey(dk, 2), k3 = RoundKey(dk, 3);
#pragma GCC unroll 8
    for (int b = 0; b < N; ++b) {
        const uint32_t s0 = s[b][0], s1 = s[b][1], s2 = s[b][2], s3 = s[b][3];
        io[b][0] = Word(InvSBox[s0 & 0xFF], InvSBox[(s3 >> 8) & 0xFF], InvSBox[(s2 >> 16) & 0xFF], InvSBox[s1 >> 24]) ^ k0;
        io[b][1] = Word(InvSBox[s1 & 0xFF], InvSBox[(s0 >> 8) & 0xFF], InvSBox[(s3 >> 16) & 0xFF], InvSBox[s2 >> 24]) ^ k1;
        io[b][2] = Word(InvSBox[s2 & 0xFF], InvSBox[(s1 >> 8) & 0xFF], InvSBox[(s0 >> 16) & 0xFF], InvSBox[s3 >> 24]) ^ k2;
        io[b][3] = Word(InvSBox[s3 & 0xFF], InvSBox[(s2 >> 8) & 0xFF], InvSBox[(s1 >> 16) & 0xFF], InvSBox[s0 >> 24]) ^ k3;
    }
}

// One 16-byte block held as four little-endian column words. Load and Store convert between bytes
// and the word form the round code uses, and operator^ is the whole-block xor of the chaining
// modes.
struct State {
    uint32_t w0, w1, w2, w3;
    static State Load(const uint8_t* p) noexcept {
        return {LoadLE32(p), LoadLE32(p + 4), LoadLE32(p + 8), LoadLE32(p + 12)};
    }
    void Store(uint8_t* p) const noexcept {
        StoreLE32(p, w0);
        StoreLE32(p + 4, w1);
        StoreLE32(p + 8, w2);
        StoreLE32(p + 12, w3);
    }
    State operator^(const State& o) const noexcept {
        return {w0 ^ o.w0, w1 ^ o.w1, w2 ^ o.w2, w3 ^ o.w3};
    }
};

template <int32_t R>
inline State Enc(const uint8_t* schedule, State s) noexcept {
    EncryptState<R>(schedule, s.w0, s.w1, s.w2, s.w3);
    return s;
}

template <int32_t R>
inline State Dec(const uint8_t* schedule, State s) noexcept {
    // Wraps one block as a one-lane array, so a single decryption routine serves both the
    // single-block and the multi-lane paths.
    uint32_t w[1][4] = {{s.w0, s.w1, s.w2, s.w3}};
    DecryptStates<R, 1>(schedule + RijndaelDecryptOffset, w);
    return {w[0][0], w[0][1], w[0][2], w[0][3]};
}

// Decrypts Lanes blocks from src into out, all loaded before any is written.
inline constexpr int Lanes = 2;

template <int32_t R>
inline void DecLanes(const uint8_t* schedule, const uint8_t* src, State (&out)[Lanes]) noexcept {
    // Every lane is read into this local array before decryption, and nothing reaches dst until
    // DecryptStates has finished with it. This is what allows src to equal dst.
    uint32_t w[Lanes][4];
    for (int b = 0; b < Lanes; ++b)
        for (int i = 0; i < 4; ++i) w[b][i] = LoadLE32(src + 16 * b + 4 * i);
    DecryptStates<R, Lanes>(schedule + RijndaelDecryptOffset, w);
    for (int b = 0; b < Lanes; ++b) out[b] = {w[b][0], w[b][1], w[b][2], w[b][3]};
}

// The runs are written once over the round count and instantiated for 10, 12 and 14.
template <int32_t R>
struct Runs {
    static void Encrypt(const uint8_t* k, uint8_t* block) noexcept {
        Enc<R>(k, State::Load(block)).Store(block);
    }
    static void Decrypt(const uint8_t* k, uint8_t* block) noexcept {
        Dec<R>(k, State::Load(block)).Store(block);
    }
    static void EncryptCTS(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n,
                           uint8_t* fb) noexcept {
        State f = State::Load(fb);
        // Traced: with F = f0, C1 = E(P1 ^ f0) and F becomes C1 ^ f0, which then whitens P2. With
        // n of 0 the feedback register is stored back unchanged.
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) {
            State c = Enc<R>(k, State::Load(src) ^ f);
            c.Store(dst);
            f = c ^ f;
        }
        f.Store(fb);
    }
    static void DecryptCTS(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n,
                           uint8_t* fb) noexcept {
        State f = State::Load(fb);
        // Blocks decrypt in pairs; a leftover block goes to the single-block loop below. With n =
        // 5, two paired passes cover four blocks and one remains.
        for (; n >= Lanes; n -= Lanes, src += 16 * Lanes, dst += 16 * Lanes) {
            State p[Lanes];
            DecLanes<R>(k, src, p);
            for (int b = 0; b < Lanes; ++b) {
                State c = State::Load(src + 16 * b);  // src may be dst: read C before P lands
                (p[b] ^ f).Store(dst + 16 * b);
                // F advances from ciphertext alone, so the next block never waits on a decrypted
                // result, which is what allows pairing.
                f = c ^ f;
            }
        }
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) {
            State c = State::Load(src);
            (Dec<R>(k, c) ^ f).Store(dst);
            f = c ^ f;
        }
        f.Store(fb);
    }
    static void EncryptCBC(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n,
                           uint8_t* fb) noexcept {
        State f = State::Load(fb);
        // Each input depends on the previous ciphertext, so encryption runs one block at a time.
        // After the loop F is the last ciphertext block written.
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) {
            f = Enc<R>(k, State::Load(src) ^ f);
            f.Store(dst);
        }
        f.Store(fb);
    }
    static void DecryptCBC(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n,
                           uint8_t* fb) noexcept {
        State f = State::Load(fb);
        for (; n >= Lanes; n -= Lanes, src += 16 * Lanes, dst += 16 * Lanes) {
            State p[Lanes];
            DecLanes<R>(k, src, p);
            for (int b = 0; b < Lanes; ++b) {
                State c = State::Load(src + 16 * b);
                (p[b] ^ f).Store(dst + 16 * b);
                // Uses the ciphertext read before the store, so in-place decryption chains from C
                // and not from the plaintext now in dst.
                f = c;
            }
        }
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) {
            State c = State::Load(src);
            (Dec<R>(k, c) ^ f).Store(dst);
            f = c;
        }
        f.Store(fb);
    }
    static void EncryptECB(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n) noexcept {
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) Enc<R>(k, State::Load(src)).Store(dst);
    }
    static void DecryptECB(const uint8_t* k, const uint8_t* src, uint8_t* dst, size_t n) noexcept {
        // Pairing only overlaps the latency of table loads. The output matches decrypting one
        // block at a time.
        for (; n >= Lanes; n -= Lanes, src += 16 * Lanes, dst += 16 * Lanes) {
            State p[Lanes];
            DecLanes<R>(k, src, p);
            for (int b = 0; b < Lanes; ++b) p[b].Store(dst + 16 * b);
        }
        for (size_t i = 0; i < n; ++i, src += 16, dst += 16) Dec<R>(k, State::Load(src)).Store(dst);
    }
};

// Dispatch on the round count once per call, not per block.
#define MOX_RIJNDAEL_DISPATCH(call)                       \
    switch (RijndaelSafeRounds(rounds)) {                 \
        case 12: Runs<12>::call; break;                   \
        case 14: Runs<14>::call; break;                   \
        default: Runs<10>::call; break;                   \
    }

void PEncrypt(const uint8_t* k, int32_t rounds, uint8_t* b) noexcept { MOX_RIJNDAEL_DISPATCH(Encrypt(k, b)) }
void PDecrypt(const uint8_t* k, int32_t rounds, uint8_t* b) noexcept { MOX_RIJNDAEL_DISPATCH(Decrypt(k, b)) }
void PEncryptCTS(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptCTS(k, s, d, n, f))
}
void PDecryptCTS(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptCTS(k, s, d, n, f))
}
void PEncryptCBC(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptCBC(k, s, d, n, f))
}
void PDecryptCBC(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n, uint8_t* f) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptCBC(k, s, d, n, f))
}
void PEncryptECB(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n) noexcept {
    MOX_RIJNDAEL_DISPATCH(EncryptECB(k, s, d, n))
}
void PDecryptECB(const uint8_t* k, int32_t rounds, const uint8_t* s, uint8_t* d, size_t n) noexcept {
    MOX_RIJNDAEL_DISPATCH(DecryptECB(k, s, d, n))
}

#undef MOX_RIJNDAEL_DISPATCH

// Initialiser order must follow TRijndaelEngine's fields: the name, then the single-block, CTS,
// CBC and ECB pairs.
constexpr TRijndaelEngine PortableEngine = {
    "portable",  PEncrypt,    PDecrypt,    PEncryptCTS, PDecryptCTS,
    PEncryptCBC, PDecryptCBC, PEncryptECB, PDecryptECB,
};

const TRijndaelEngine* SelectAtStartup() noexcept {
    const TRijndaelEngine* hw = RijndaelHardwareEngine();
    // Falls back to the table engine whenever the hardware probe returns nullptr.
    return hw ? hw : &PortableEngine;
}

// Constant-initialised, so a cipher used by another unit's start-up code finds it
// empty rather than unset, and selects the engine itself.
std::atomic<const TRijndaelEngine*> ActiveEngine{nullptr};

const TRijndaelEngine* LoadActive() noexcept {
    // The acquire load pairs with the release stores here and in RijndaelSelectEngine. If another
    // unit's start-up code calls before this unit's initialiser has run, the pointer is still
    // empty, so that caller selects and publishes the engine itself.
    const TRijndaelEngine* e = ActiveEngine.load(std::memory_order_acquire);
    if (!e) {
        e = SelectAtStartup();
        ActiveEngine.store(e, std::memory_order_release);
    }
    return e;
}

// The choice is made once while the library loads.
[[maybe_unused]] const TRijndaelEngine* const StartupChoice = LoadActive();

}  // namespace

int32_t RijndaelRounds(int32_t size) noexcept {
    // For example, 20 bytes give 12 rounds, zero or negative sizes give 10, and 33 or more give
    // 14.
    if (size <= 16) return 10;
    if (size <= 24) return 12;
    return 14;
}

void RijndaelExpandKey(const uint8_t key[32], int32_t rounds, uint8_t schedule[480]) noexcept {
    // Clamping keeps nk at 4, 6 or 8 and total at 44, 52 or 60 words. Even 60 words times 4 bytes
    // is exactly the 240-byte half.
    rounds = RijndaelSafeRounds(rounds);
    const int32_t nk = rounds - 6;
    const int32_t total = 4 * (rounds + 1);
    uint32_t k[8];
    // All eight words load for every key size; only the first nk take part in the expansion.
    for (int32_t i = 0; i < 8; ++i) k[i] = LoadLE32(key + 4 * i);

    // Appends the key words, stopping when the schedule is full; returns the words held.
    auto append = [&](int32_t n) {
        // For example, with 12 rounds (nk 6, total 52), the eighth step would reach 54, so only 4
        // of its 6 words are written.
        for (int32_t i = 0; i < nk && n < total; ++i, ++n) StoreLE32(schedule + 4 * n, k[i]);
        return n;
    };
    int32_t n = append(0);
    // Step j reads Rcon[j]. The most steps, 10, occur with 10 rounds (4 + 10 × 4 = 44 words), so j
    // never passes the last index.
    for (int32_t j = 1; n < total; ++j) {
        // The first new word takes the rotated, substituted last word of the previous group plus
        // the round constant. The rest of the group chains in place in k by xor with the word
        // before.
        k[0] ^= SubWord(RotRight8(k[nk - 1])) ^ Rcon[j];
        if (nk != 8) {
            for (int32_t i = 1; i < nk; ++i) k[i] ^= k[i - 1];
        } else {
            // The library's own step for 32-byte keys: the chain runs through word 4
            // before the S-box word is added, and words 5-7 chain once more.
            for (int32_t i = 1; i < 8; ++i) k[i] ^= k[i - 1];
            // Here k[3] is already the new word 3 and k[4] already holds its chained value, so the
            // S-box term lands on top of that chain.
            k[4] ^= SubWord(k[3]);
            for (int32_t i = 5; i < 8; ++i) k[i] ^= k[i - 1];
        }
        n = append(n);
    }
    // Clears the key words from the stack before the decryption half is built.
    SecureZero(k, sizeof k);

    // Decryption half: a copy of the whole encryption half, then InvMixColumns on the
    // inner round keys.
    uint8_t* d = schedule + RijndaelDecryptOffset;
    // Copies the whole 240-byte half whatever the round count; the engines read only round keys
    // 0..rounds of it.
    std::memcpy(d, schedule, RijndaelDecryptOffset);
    // Words 4 to 4 * rounds - 1 are round keys 1..rounds-1. With 10 rounds, words 4-39 change,
    // while round keys 0 and 10 keep the values DecryptStates expects for its first and last
    // rounds.
    for (int32_t w = 4; w < 4 * rounds; ++w) {
        uint32_t v = LoadLE32(d + 4 * w);
        // IMix gives the InvMixColumns column of a row-0 byte, and rotating by 8 * r places it
        // where a row-r byte contributes. The xor of the four is InvMixColumns of the whole word.
        v = IMix[v & 0xFF] ^ Rotl32(IMix[(v >> 8) & 0xFF], 8) ^ Rotl32(IMix[(v >> 16) & 0xFF], 16) ^
            Rotl32(IMix[v >> 24], 24);
        StoreLE32(d + 4 * w, v);
    }
}

// Returns the table engine whatever the active selection is.
const TRijndaelEngine& RijndaelPortableEngine() noexcept { return PortableEngine; }

// Goes through LoadActive, so a call made before this unit's initialiser still gets an engine.
const TRijndaelEngine& RijndaelEngine() noexcept { return *LoadActive(); }

const TRijndaelEngine& RijndaelSelectEngine(bool hardware) noexcept {
    const TRijndaelEngine* hw = RijndaelHardwareEngine();
    // Asking for hardware on a processor without the instructions selects the portable engine; the
    // returned reference shows which one took effect. The store replaces the start-up choice for
    // all later RijndaelEngine calls.
    const TRijndaelEngine* e = (hardware && hw) ? hw : &PortableEngine;
    ActiveEngine.store(e, std::memory_order_release);
    return *e;
}

}  // namespace mox::detail
