// Hex helpers shared by the hash and cipher tests.
#ifndef MOX_TESTS_TOOLKIT_CIPHER_TEST_UTIL_H
#define MOX_TESTS_TOOLKIT_CIPHER_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace mox::test {

using Bytes = std::vector<uint8_t>;

// Hex digits to bytes; blanks are skipped.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    // high holds a pending high nibble, or -1 when none is pending. A lone final digit is dropped;
    // for example, "ABC" gives the single byte 0xAB.
    int high = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Writes two uppercase digits per byte with no separators, so n bytes give 2n characters.
inline std::string ToHex(const void* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Byte i is i mod 251. Because 251 is prime, no two 16-byte blocks within the first 251 blocks are
// equal, which covers every length used here.
inline Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);
    return b;
}

}  // namespace mox::test

#endif  // MOX_TESTS_TOOLKIT_CIPHER_TEST_UTIL_H
