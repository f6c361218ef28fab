// The text format classes: copy, upper-case hex, Base64 and line coding.
#include "mox/toolkit.h"

#include <cstring>

namespace mox {

// Each format is one constant object built at compile time from its class name and a parent
// descriptor. HEXL and MIME64 name HEX as parent, XX names UU, and HEX and UU name the base
// format.
constinit const TStringFormat TStringFormat::Descriptor{"TStringFormat", &TClassInfo::Root};
constinit const TStringFormat_HEX TStringFormat_HEX::Descriptor{"TStringFormat_HEX", &TStringFormat::Descriptor};
constinit const TStringFormat_HEXL TStringFormat_HEXL::Descriptor{"TStringFormat_HEXL",
                                                                  &TStringFormat_HEX::Descriptor};
constinit const TStringFormat_MIME64 TStringFormat_MIME64::Descriptor{"TStringFormat_MIME64",
                                                                      &TStringFormat_HEX::Descriptor};
constinit const TStringFormat_UU TStringFormat_UU::Descriptor{"TStringFormat_UU", &TStringFormat::Descriptor};
constinit const TStringFormat_XX TStringFormat_XX::Descriptor{"TStringFormat_XX", &TStringFormat_UU::Descriptor};

namespace {

// The decoder uses the first 18; the whole table is what the validity test admits.
constexpr char kHexTable[] = "0123456789ABCDEFX$ abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r";
static_assert(sizeof(kHexTable) - 1 == 48);
// The 64 symbols are followed by the pad character at index 64, which both Base64 coders read as
// t[64]. The assert keeps that index inside the table.
constexpr char kBase64Table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
static_assert(sizeof(kBase64Table) - 1 == 65);

// Nil gives false, a negative length becomes the zero-terminated length; true when
// there is something to code.
bool Prepare(const void* value, int32_t& len) {
    if (!value) return false;
    if (len < 0) {
        size_t n = std::strlen(static_cast<const char*>(value));
        if (n > size_t(INT32_MAX)) throw Exception("Text too long for a text format");
        len = int32_t(n);
    }
    return len > 0;
}

size_t CheckedSize(uint64_t n) {
    if (n > uint64_t(INT32_MAX)) throw Exception("Result too long for a text format");
    return size_t(n);
}

// A class-supplied alphabet must hold the symbols the coder writes; reading past a short
// table's end is never an option.
size_t TableLength(const char* table, size_t needed, const TStringFormat* cls) {
    // Throws before any coding when a class's table is missing or holds fewer than needed
    // characters. This keeps t[i] inside the table for every i below needed.
    size_t n = table ? std::strlen(table) : 0;
    if (n < needed) throw Exception(std::string("Character table of ") + cls->ClassName() + " is too short");
    return n;
}

// Reverse look-up: the position of each byte's first occurrence among the first count
// characters of the table (never past its terminating zero), or -1.
struct CharIndex {
    // int16_t holds both -1 and every position up to 255. When a character appears more than once,
    // the first position is kept.
    int16_t pos[256];
    CharIndex(const char* table, size_t count) {
        for (int16_t& p : pos) p = -1;
        size_t n = table ? strnlen(table, count) : 0;
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = uint8_t(table[i]);
            if (pos[c] < 0) pos[c] = int16_t(i);
        }
    }
    int32_t operator[](char c) const noexcept { return pos[uint8_t(c)]; }
};

// Folds only ASCII a-z, so the fold ignores the locale and leaves bytes above 127 alone.
char UpCase(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

AnsiString ResName(const TResStringRec& rec) { return UnicodeToAnsi(LoadResString(rec)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Copy

AnsiString TStringFormat::ToStr(const char* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    return AnsiString(Value, size_t(Len));
}

AnsiString TStringFormat::StrTo(const void* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    return AnsiString(static_cast<const char*>(Value), size_t(Len));
}

AnsiString TStringFormat::Name() const {
    // Only the base descriptor itself gets the copy format's resource name. A derived class that
    // does not override Name() reports its short class name.
    if (this == &TStringFormat::Descriptor) return ResName(_sFMT_COPY);
    return GetShortClassName(this);
}

// The copy format accepts any input in either direction.
bool TStringFormat::IsValid(const void*, int32_t, bool) const { return true; }

// ---------------------------------------------------------------------------------------
// Hex

const char* TStringFormat_HEX::CharTable() const { return kHexTable; }
AnsiString TStringFormat_HEX::Name() const { return ResName(_sFMT_HEX); }

AnsiString TStringFormat_HEX::StrTo(const void* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    const char* t = CharTable();
    TableLength(t, 16, this);
    const uint8_t* in = static_cast<const uint8_t*>(Value);
    // Each byte becomes its high nibble's symbol and then its low nibble's. For example, byte 0x1F
    // gives t[1] then t[15], so the output is exactly twice Len.
    AnsiString out(CheckedSize(2 * uint64_t(Len)), '\0');
    char* o = out.data();
    for (int32_t i = 0; i < Len; ++i) {
        *o++ = t[in[i] >> 4];
        *o++ = t[in[i] & 15];
    }
    return out;
}

AnsiString TStringFormat_HEX::ToStr(const char* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    // Only the first 18 table characters decode: positions below 16 are digits, and 16 and 17 are
    // prefix marks. Any other character maps to -1 and is skipped.
    const CharIndex plain(CharTable(), 18);
    // Folding to upper case first, then the look-up, in one table.
    int16_t index[256];
    for (int c = 0; c < 256; ++c) index[c] = int16_t(plain[UpCase(char(c))]);
    // Each output byte uses two digits, so pos never exceeds Len / 2.
    AnsiString out(size_t(Len) / 2 + 1, '\0');
    uint8_t* const o = reinterpret_cast<uint8_t*>(out.data());
    const uint8_t* const in = reinterpret_cast<const uint8_t*>(Value);
    const int32_t len = Len;
    size_t pos = 0;
    bool odd = false;  // a high digit waits for its low one
    bool marked = false;
    for (int32_t i = 0; i < len; ++i) {
        // Common case: a whole byte's two digits side by side.
        if (!odd && i + 1 < len) {
            const int32_t hi = index[in[i]], lo = index[in[i + 1]];
            // Casting to unsigned turns -1 into a large value. So one test rejects both a skipped
            // character and a mark, sending them to the general step.
            if (uint32_t(hi | lo) < 16) {
                o[pos++] = uint8_t(hi << 4 | lo);
                ++i;
                continue;
            }
        }
        // Traced on "0x1F": '0' starts a high digit, and 'x' folds to a mark that resets pos and
        // odd. Then "1F" takes the fast path and writes the single byte 0x1F.
        const int32_t d = index[in[i]];
        if (d < 0) continue;
        if (d < 16) {
            if (!odd) {
                o[pos] = uint8_t(d << 4);
            } else {
                o[pos] = uint8_t(o[pos] | d);
                ++pos;
            }
            odd = !odd;
        } else if (!marked) {
            // The first prefix mark (0x, $) drops what came before it; later ones are noise.
            pos = 0;
            odd = false;
            marked = true;
        }
    }
    // A lone high digit at the end was stored at o[pos], but pos was never advanced, so the resize
    // drops it.
    out.resize(pos);
    return out;
}

bool TStringFormat_HEX::IsValid(const void* Value, int32_t Len, bool ToStr) const {
    // Raw data is always valid here. Text is valid when every byte appears anywhere in the table,
    // including characters that decoding skips.
    if (!ToStr) return true;
    const char* t = CharTable();
    const CharIndex index(t, t ? std::strlen(t) : 0);
    if (!Value) return true;
    const char* s = static_cast<const char*>(Value);
    for (int32_t i = 0; i < Len; ++i)
        if (index[s[i]] < 0) return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Lower-case hex: declared without a table

AnsiString TStringFormat_HEXL::Name() const { return ResName(_sFMT_HEXL); }
const char* TStringFormat_HEXL::CharTable() const { throw Exception("Not implemented 3"); }

// ---------------------------------------------------------------------------------------
// Base64

const char* TStringFormat_MIME64::CharTable() const { return kBase64Table; }
AnsiString TStringFormat_MIME64::Name() const { return ResName(_sFMT_MIME64); }

AnsiString TStringFormat_MIME64::StrTo(const void* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    const char* t = CharTable();
    TableLength(t, 65, this);
    const uint8_t* in = static_cast<const uint8_t*>(Value);
    // Writes four symbols per started group of three bytes, so 4 input bytes give 4 * 2 = 8
    // characters.
    AnsiString out(CheckedSize(4 * ((uint64_t(Len) + 2) / 3)), '\0');
    char* o = out.data();
    const char pad = t[64];
    int32_t i = 0;
    for (; Len - i >= 3; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = t[v >> 18];
        o[1] = t[(v >> 12) & 63];
        o[2] = t[(v >> 6) & 63];
        o[3] = t[v & 63];
        o += 4;
    }
    // A final single byte gives two symbols and two pads, and two bytes give three symbols and one
    // pad. The missing low bits are zero.
    if (Len - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        o[0] = t[v >> 18];
        o[1] = t[(v >> 12) & 63];
        o[2] = pad;
        o[3] = pad;
    } else if (Len - i == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        o[0] = t[v >> 18];
        o[1] = t[(v >> 12) & 63];
        o[2] = t[(v >> 6) & 63];
        o[3] = pad;
    }
    return out;
}

AnsiString TStringFormat_MIME64::ToStr(const char* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    const char* t = CharTable();
    TableLength(t, 65, this);
    const CharIndex index(t, 65);
    // The text counts as padded to a multiple of four with t[64]; the pads are read from
    // here instead of from a copy.
    const int64_t textLen = Len;
    const int64_t paddedLen = (textLen + 3) / 4 * 4;
    const int32_t padPos = index[t[64]];
    // n counts the bytes still to produce for the padded length, for example 3 for a text of one
    // to four characters. Each pad taken lowers it by one.
    int64_t n = 3 * paddedLen / 4;
    // Three bytes of slack, because the general step stores three bytes at wp even when it keeps
    // fewer.
    AnsiString out(CheckedSize(uint64_t(n) + 3), '\0');
    uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
    int64_t rp = 0;
    size_t wp = 0;
    while (n > 0) {
        // Common case: four alphabet characters and more to come; the same as one round of
        // the general steps below.
        while (n > 3 && rp + 4 <= textLen) {
            const int32_t a = index[Value[rp]], b = index[Value[rp + 1]], c = index[Value[rp + 2]],
                          d = index[Value[rp + 3]];
            // Unknown characters (negative) and pads (64) both fail this unsigned test, which
            // leaves their group to the general step.
            if (uint32_t(a | b | c | d) >= 64) break;
            const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
            o[wp] = uint8_t(v >> 16);
            o[wp + 1] = uint8_t(v >> 8);
            o[wp + 2] = uint8_t(v);
            wp += 3;
            rp += 4;
            n -= 3;
        }
        if (n <= 0) break;
        uint32_t v = 0;
        int taken = 0;
        while (taken < 4 && rp < paddedLen) {
            // Traced on "QQ==": the fast loop is skipped because n is 3. The general step takes
            // 16, 16 and two pads, which lowers n to 1, and keeps the one byte 0x41. "QQ" alone
            // gives the same result, since positions 2 and 3 read as pads. Unknown characters are
            // skipped without being counted.
            int32_t p = rp < textLen ? index[Value[rp]] : padPos;
            ++rp;
            if (p < 0) continue;
            if (p < 64) {
                v = (v << 6) | uint32_t(p);
            } else {
                v <<= 6;
                --n;
            }
            ++taken;
        }
        o[wp] = uint8_t(v >> 16);
        o[wp + 1] = uint8_t(v >> 8);
        o[wp + 2] = uint8_t(v);
        // Surplus pads drive n below zero; they must never take back bytes decoded before.
        if (n > 0) wp += size_t(n > 3 ? 3 : n);
        n -= 3;
    }
    out.resize(wp);
    return out;
}

// ---------------------------------------------------------------------------------------
// Line coding

const char* TStringFormat_UU::CharTable() const { throw Exception("Not implemented 5"); }
AnsiString TStringFormat_UU::Name() const { return ResName(_sFMT_UU); }

AnsiString TStringFormat_UU::StrTo(const void* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    const char* t = CharTable();
    TableLength(t, 64, this);
    const uint8_t* in = static_cast<const uint8_t*>(Value);
    const uint64_t full = uint64_t(Len) / 45, rest = uint64_t(Len) % 45;
    // A full line of 45 bytes takes one length symbol and 60 data symbols, 61 in all. So a 50-byte
    // input gives 61 + 1 + 4*2 = 70 characters.
    AnsiString out(CheckedSize(full * 61 + (rest ? 1 + 4 * ((rest + 2) / 3) : 0)), '\0');
    char* o = out.data();
    for (int32_t i = 0; i < Len;) {
        int32_t m = Len - i < 45 ? Len - i : 45;
        *o++ = t[m];
        for (int32_t g = 0; g < m; g += 3) {
            uint32_t v = uint32_t(in[i + g]) << 16;
            // Bytes past the line's end count as zero, so a short last group still writes four
            // symbols.
            if (g + 1 < m) v |= uint32_t(in[i + g + 1]) << 8;
            if (g + 2 < m) v |= in[i + g + 2];
            o[0] = t[v >> 18];
            o[1] = t[(v >> 12) & 63];
            o[2] = t[(v >> 6) & 63];
            o[3] = t[v & 63];
            o += 4;
        }
        i += m;
    }
    return out;
}

AnsiString TStringFormat_UU::ToStr(const char* Value, int32_t Len) const {
    if (!Prepare(Value, Len)) return AnsiString();
    const CharIndex index(CharTable(), 64);
    AnsiString out;
    out.reserve(size_t(Len));
    int32_t rp = 0;
    while (rp < Len) {
        int32_t n = index[Value[rp++]];
        // A length symbol not in the table or above 45 raises, and a length of zero adds nothing.
        // Characters not in the table are skipped inside a line.
        if (n < 0 || n > 45) throw EStringFormat(ResourceMessage(_sInvalidStringFormat, {Name()}));
        while (n > 0) {
            uint32_t v = 0;
            int taken = 0;
            while (taken < 4 && rp < Len) {
                int32_t p = index[Value[rp++]];
                if (p < 0) continue;
                v = (v << 6) | uint32_t(p);
                ++taken;
            }
            // The text ended before the line's announced bytes: keep what the last group
            // gave and stop, never inventing bytes past the text.
            if (taken == 0) return out;
            const char bytes[3] = {char(v >> 16), char(v >> 8), char(v)};
            // Each group of four symbols yields up to three bytes. So a line length of 5 keeps 3
            // bytes and then 2.
            out.append(bytes, size_t(n > 3 ? 3 : n));
            if (taken < 4) return out;
            n -= 3;
        }
    }
    return out;
}

bool TStringFormat_UU::IsValid(const void* Value, int32_t Len, bool ToStr) const {
    if (!ToStr) return true;
    const char* t = CharTable();
    const CharIndex index(t, t ? std::strlen(t) : 0);
    if (!Value) return true;
    const char* s = static_cast<const char*>(Value);
    int32_t expected = 0;
    for (int32_t i = 0; i < Len; ++i) {
        int32_t p = index[s[i]];
        if (p < 0) return false;
        if (expected == 0) {
            if (p > 45) return false;
            // After a length symbol p, (4p + 2) / 3 further symbols below position 64 are expected
            // before the next length symbol; p = 45 expects 60. The text is valid only if none are
            // outstanding at its end.
            expected = (4 * p + 2) / 3;
        } else if (p < 64) {
            --expected;
        }
    }
    return expected == 0;
}

// ---------------------------------------------------------------------------------------
// XX coding: declared without a table

AnsiString TStringFormat_XX::Name() const { return ResName(_sFMT_XX); }
const char* TStringFormat_XX::CharTable() const { throw Exception("Not implemented 6"); }

}  // namespace mox
