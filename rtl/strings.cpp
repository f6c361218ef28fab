/*
 * Converts the library's UTF-16 strings to and from single-byte Windows-1252 text and UTF-8. For
 * ANSI, bytes 0x00-0x7F and 0xA0-0xFF keep their code point and 0x80-0x9F go through a table;
 * characters without a byte become '?'. The UTF-8 decoder turns each bad byte into U+FFFD and goes
 * on. The encoder writes a surrogate pair as one four-byte sequence and writes an unpaired
 * surrogate as U+FFFD.
 */
#include "mox/rtl.h"

namespace mox {
namespace {

// Windows-1252, bytes 0x80-0x9F. The five bytes the code page leaves undefined map to the
// control characters of the same value so that every byte survives a round trip.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t AnsiCharToUnicode(uint8_t b) noexcept {
    // For example, 0x80 gives U+20AC and 0x41 gives U+0041.
    return (b >= 0x80 && b < 0xA0) ? kHighControls[b - 0x80] : char16_t(b);
}

bool UnicodeCharToAnsi(char16_t c, uint8_t& b) noexcept {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        b = uint8_t(c);
        return true;
    }
    // The reverse mapping is a linear search: U+2122 is found at entry 25, giving byte 0x99.
    for (int i = 0; i < 32; ++i)
        if (kHighControls[i] == c) {
            b = uint8_t(0x80 + i);
            return true;
        }
    return false;
}

bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

UnicodeString AnsiToUnicode(const AnsiString& s) {
    // Each byte makes exactly one code unit, so the lengths match.
    UnicodeString out(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = AnsiCharToUnicode(uint8_t(s[i]));
    return out;
}

AnsiString UnicodeToAnsi(const UnicodeString& s) {
    AnsiString out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t b;
        if (UnicodeCharToAnsi(s[i], b)) {
            out.push_back(char(b));
            continue;
        }
        // A surrogate pair is one character and becomes one '?'.
        if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) ++i;
        out.push_back('?');
    }
    return out;
}

UnicodeString Utf8ToUnicode(const std::string& s) {
    UnicodeString out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        uint32_t c = p[i];
        // The lead byte gives the length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4);
        // continuation bytes and bytes from 0xF8 up give 0 and are invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the minimum 0x80 for two bytes, so it is rejected as overlong.
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(u'\uFFFD');
            // Only one byte is consumed, so the bytes after it are tried as new starts: a
            // truncated E2 82 at the end yields two U+FFFD.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here, then 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string UnicodeToUtf8(const UnicodeString& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            // The inverse of the split in Utf8ToUnicode: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // unpaired surrogate
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace mox
