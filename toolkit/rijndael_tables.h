// Rijndael constant tables, computed at compile time from the field arithmetic of the
// cipher, so no hand-typed table can carry a wrong entry.
//
// Words hold a column with its row-0 byte in the lowest 8 bits, the order in which the
// key schedule stores its round keys.
#ifndef MOX_TOOLKIT_RIJNDAEL_TABLES_H
#define MOX_TOOLKIT_RIJNDAEL_TABLES_H

#include <array>
#include <cstdint>

namespace mox::detail::rijndael {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

constexpr uint8_t GInverse(uint8_t a) {
    // a^254 is the inverse of a non-zero a and maps 0 to 0, as the S-box wants.
    uint8_t result = 1, base = a;
    for (int e = 254; e; e >>= 1) {
        if (e & 1) result = GMul(result, base);
        base = GMul(base, base);
    }
    return a ? result : 0;
}

constexpr uint8_t Rotl8(uint8_t v, int s) { return uint8_t((v << s) | (v >> (8 - s))); }

constexpr std::array<uint8_t, 256> MakeSBox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t b = GInverse(uint8_t(x));
        s[x] = uint8_t(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
    }
    return s;
}

inline constexpr std::array<uint8_t, 256> SBox = MakeSBox();

constexpr std::array<uint8_t, 256> MakeInvSBox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) s[SBox[x]] = uint8_t(x);
    return s;
}

inline constexpr std::array<uint8_t, 256> InvSBox = MakeInvSBox();

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t(b0) | (uint32_t(b1) << 8) | (uint32_t(b2) << 16) | (uint32_t(b3) << 24);
}

constexpr uint32_t Rotl32(uint32_t v, int s) { return s ? (v << s) | (v >> (32 - s)) : v; }

// Encryption table for row r: SubBytes then the MixColumns column of a row-r byte.
constexpr std::array<uint32_t, 256> MakeTe(int r) {
    std::array<uint32_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = SBox[x];
        t[x] = Rotl32(Word(GMul(s, 2), s, s, GMul(s, 3)), 8 * r);
    }
    return t;
}

// Decryption table for row r: InvSubBytes then the InvMixColumns column of a row-r byte.
constexpr std::array<uint32_t, 256> MakeTd(int r) {
    std::array<uint32_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = InvSBox[x];
        t[x] = Rotl32(Word(GMul(s, 14), GMul(s, 9), GMul(s, 13), GMul(s, 11)), 8 * r);
    }
    return t;
}

// InvMixColumns column of a row-0 byte, without the S-box: transforms round keys into
// the decryption schedule of the equivalent inverse cipher.
constexpr std::array<uint32_t, 256> MakeIMix() {
    std::array<uint32_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t b = uint8_t(x);
        t[x] = Word(GMul(b, 14), GMul(b, 9), GMul(b, 13), GMul(b, 11));
    }
    return t;
}

// One 16 KiB block per direction keeps each table set within the L1 cache.
struct alignas(64) TTables {
    std::array<uint32_t, 256> T0, T1, T2, T3;
};

inline constexpr TTables Te{MakeTe(0), MakeTe(1), MakeTe(2), MakeTe(3)};
inline constexpr TTables Td{MakeTd(0), MakeTd(1), MakeTd(2), MakeTd(3)};
inline constexpr std::array<uint32_t, 256> IMix = MakeIMix();

// Round constants x^(j-1) for j = 1.., as the low byte of a word; 10 cover every key size.
inline constexpr std::array<uint8_t, 11> Rcon = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,
                                                 0x20, 0x40, 0x80, 0x1B, 0x36};

static_assert(SBox[0x00] == 0x63 && SBox[0x53] == 0xED && SBox[0xFF] == 0x16);
static_assert(InvSBox[0x63] == 0x00 && InvSBox[0x16] == 0xFF);
static_assert(Te.T0[0x00] == 0xA56363C6u);  // 2*63=C6, 63, 63, 3*63=A5
static_assert(Td.T0[0x00] == 0x50A7F451u);
static_assert(GMul(0x57, 0x83) == 0xC1);  // the worked example of the standard

}  // namespace mox::detail::rijndael

#endif  // MOX_TOOLKIT_RIJNDAEL_TABLES_H
