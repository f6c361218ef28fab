// Text format classes: published vectors, the decoders' tolerance rules and bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mox/toolkit.h"

namespace mox {
namespace {

// Each int is narrowed to char, so values 0x80..0xFF land as those raw bytes and a 0 stays inside
// the string instead of ending it, which a string literal could not do.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(char(v));
    return s;
}

// Builds the 256 byte values in order, so index i holds byte i; the round-trip test takes prefixes
// of this string.
std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
    return s;
}

// Shorthand for the Hex and Base64 class descriptors, so each check calls StrTo, ToStr and IsValid
// on the class itself without creating an object.
const TStringFormat_HEX* Hex() { return TStringFormat_HEX::Class(); }
const TStringFormat_MIME64* B64() { return TStringFormat_MIME64::Class(); }

// RFC 4648, section 10: BASE64 and BASE16 test vectors.
struct Rfc4648 {
    const char* plain;
    const char* base64;
    const char* base16;
};
// The empty row checks that zero input gives zero output both ways; the rest cover 1 to 6 bytes,
// so every Base64 remainder (one pad, two pads, none) appears twice.
constexpr Rfc4648 kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666F"},
    {"foo", "Zm9v", "666F6F"},
    {"foob", "Zm9vYg==", "666F6F62"},
    {"fooba", "Zm9vYmE=", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "666F6F626172"},
};

TEST(TextFormats, Rfc4648VectorsEncodeAndDecode) {
    for (const Rfc4648& v : kRfc4648) {
        // The plain text has no NUL, so strlen gives the exact byte count to encode.
        const int32_t n = int32_t(std::strlen(v.plain));
        EXPECT_EQ(B64()->StrTo(v.plain, n), v.base64) << v.plain;
        // Decoding passes -1 as the length, and the decoder then finds the end of these
        // NUL-terminated texts itself.
        EXPECT_EQ(B64()->ToStr(v.base64, -1), v.plain) << v.base64;
        EXPECT_EQ(Hex()->StrTo(v.plain, n), v.base16) << v.plain;
        EXPECT_EQ(Hex()->ToStr(v.base16, -1), v.plain) << v.base16;
        // True asks for the strict test; the cases further down show that false accepts any text.
        EXPECT_TRUE(B64()->IsValid(v.base64, int32_t(std::strlen(v.base64)), true));
        EXPECT_TRUE(Hex()->IsValid(v.base16, int32_t(std::strlen(v.base16)), true));
    }
}

TEST(TextFormats, EveryByteValueRoundTrips) {
    const std::string all = AllBytes();
    // Base64 of bytes 0..255 as Python's base64.b64encode gives it.
    const std::string b64 =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xN"
        "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqb"
        "nJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp"
        "6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    // Base64 of 256 bytes is 344 characters: 85 full groups for 255 bytes, plus one last byte
    // padded with two '='.
    EXPECT_EQ(B64()->StrTo(all.data(), 256), b64);
    EXPECT_EQ(B64()->ToStr(b64.data(), int32_t(b64.size())), all);

    std::string hex;
    for (int i = 0; i < 256; ++i) {
        char buf[3];
        // "%02X" gives two uppercase digits per byte, the same case StrTo produces.
        std::snprintf(buf, sizeof buf, "%02X", i);
        hex += buf;
    }
    EXPECT_EQ(Hex()->StrTo(all.data(), 256), hex);
    EXPECT_EQ(Hex()->ToStr(hex.data(), int32_t(hex.size())), all);
    // Every offset of the last group.
    for (int32_t n = 0; n < 256; ++n) {
        EXPECT_EQ(B64()->ToStr(B64()->StrTo(all.data(), n).c_str(), -1), all.substr(0, size_t(n)));
        EXPECT_EQ(Hex()->ToStr(Hex()->StrTo(all.data(), n).c_str(), -1), all.substr(0, size_t(n)));
    }
}

// The decoder skips characters outside its digit set, pairs the digits it keeps, and treats a
// leading "0x" or "$" as a prefix.
TEST(TextFormats, HexDecoderToleranceRules) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"00abff", Bytes({0x00, 0xAB, 0xFF})},
        {"00 AB FF", Bytes({0x00, 0xAB, 0xFF})},
        {"00:ab:ff", Bytes({0x00, 0xAB, 0xFF})},
        {"$00ABFF", Bytes({0x00, 0xAB, 0xFF})},
        {"ABC", Bytes({0xAB})},                // unpaired last digit dropped
        {"$", ""},
        {"xyz", ""},
        {"0x1A2B", Bytes({0x1A, 0x2B})},
        {"$1A2B", Bytes({0x1A, 0x2B})},
        {"0x12 0x34", Bytes({0x12, 0x03})},     // only the first mark restarts
        {"12 34\r\n56", Bytes({0x12, 0x34, 0x56})},
    };
    // Each case decodes with length -1, so the text runs to its terminating NUL.
    for (const auto& c : cases) EXPECT_EQ(Hex()->ToStr(c.text, -1), c.bytes) << c.text;
}

TEST(TextFormats, HexValidityTest) {
    EXPECT_TRUE(Hex()->IsValid("0x1A, 0x2B", -1 + 11, true));
    // 'G' is not a hex digit, so the strict test fails even though the decoder would skip it.
    EXPECT_FALSE(Hex()->IsValid("1G", 2, true));
    EXPECT_FALSE(Hex()->IsValid("12 z", 4, true));
    // With the strict flag off, any text passes without being looked at.
    EXPECT_TRUE(Hex()->IsValid("anything at all", 15, false));
    EXPECT_FALSE(Hex()->IsValid("12\0" "3", 4, true));  // NUL is never a table character
}

// The cases pin the tolerance rules: missing pads are accepted, surplus pads are ignored, and
// characters outside the alphabet are skipped.
TEST(TextFormats, Base64DecoderRules) {
    const struct {
        const char* text;
        int32_t len;
        std::string bytes;
    } cases[] = {
        {"QUJD", -1, "ABC"},
        {"QUI=", -1, "AB"},
        {"QQ==", -1, "A"},
        {"QUI", -1, "AB"},                           // missing pads tolerated
        {"QUJD====", -1, "ABC"},                      // surplus pads never take bytes back
        {"====", -1, ""},
        {"=", -1, ""},
        {"QQ==QUJD", -1, Bytes({0x41, 0, 0, 0x41})},  // pads in the middle shrink the count
        {"QUJD\r\n", -1, Bytes({0x41, 0x42, 0x43, 0})},
        {"Q\0UJD", 5, "ABC"},                         // NUL is skipped like any stranger
    };
    // Each case passes its own length, so the case with an embedded NUL can give 5 and reach the
    // characters after it.
    for (const auto& c : cases)
        EXPECT_EQ(B64()->ToStr(c.text, c.len), c.bytes) << c.text;
    // A newline is outside the alphabet, so the strict test fails, though the decoder would skip
    // it.
    EXPECT_FALSE(B64()->IsValid("Zm9v\n", 5, true));
    EXPECT_TRUE(B64()->IsValid("Zm9v==", 6, true));
}

TEST(TextFormats, EmptyAndNilInput) {
    // This includes the three classes that otherwise raise "Not implemented", which shows that
    // empty or null input is answered before their missing table is needed.
    for (TStringFormatClass cls : {static_cast<TStringFormatClass>(Hex()), static_cast<TStringFormatClass>(B64()),
                                   static_cast<TStringFormatClass>(TStringFormat_HEXL::Class()),
                                   static_cast<TStringFormatClass>(TStringFormat_UU::Class()),
                                   static_cast<TStringFormatClass>(TStringFormat_XX::Class())}) {
        EXPECT_EQ(cls->StrTo(nullptr, 10), "") << cls->ClassName();
        EXPECT_EQ(cls->ToStr(nullptr, 10), "") << cls->ClassName();
        // A length of 0 returns empty even with a valid pointer; a null pointer returns empty even
        // with a positive length.
        EXPECT_EQ(cls->StrTo("abc", 0), "") << cls->ClassName();
        EXPECT_EQ(cls->ToStr("abc", 0), "") << cls->ClassName();
        EXPECT_EQ(cls->ToStr("", -1), "") << cls->ClassName();
        // The non-strict test is true for every class, including those without a table.
        EXPECT_TRUE(cls->IsValid("abc", 3, false)) << cls->ClassName();
    }
}

TEST(TextFormats, ClassesWithoutTableRaiseNotImplemented) {
    const struct {
        TStringFormatClass cls;
        const char* text;
    } cases[] = {
        {TStringFormat_HEXL::Class(), "Not implemented 3"},
        {TStringFormat_UU::Class(), "Not implemented 5"},
        {TStringFormat_XX::Class(), "Not implemented 6"},
    };
    for (const auto& c : cases) {
        // All three operations are tried one at a time, so each entry point has to raise on its
        // own.
        for (auto op : {0, 1, 2}) {
            try {
                if (op == 0) c.cls->StrTo("A", 1);
                if (op == 1) c.cls->ToStr("41", 2);
                if (op == 2) c.cls->IsValid("41", 2, true);
                ADD_FAILURE() << c.cls->ClassName() << " op " << op << " did not raise";
            } catch (const EStringFormat&) {
                ADD_FAILURE() << "wrong class";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        }
    }
}

TEST(TextFormats, NamesAndIdentifiers) {
    EXPECT_EQ(TStringFormat::Class()->Name(), "copy Input to Output");
    EXPECT_EQ(Hex()->Name(), "Hexadecimal");
    EXPECT_EQ(TStringFormat_HEXL::Class()->Name(), "Hexadecimal lowercase");
    EXPECT_EQ(B64()->Name(), "MIME Base 64");
    EXPECT_EQ(TStringFormat_UU::Class()->Name(), "UU Coding");
    EXPECT_EQ(TStringFormat_XX::Class()->Name(), "XX Coding");
    EXPECT_EQ(TStringFormat::Class()->Format(), 1);
    EXPECT_EQ(Hex()->Format(), 16);
    EXPECT_EQ(TStringFormat_HEXL::Class()->Format(), 1016);
    EXPECT_EQ(B64()->Format(), 4196);
    EXPECT_EQ(TStringFormat_UU::Class()->Format(), 21845);
    EXPECT_EQ(TStringFormat_XX::Class()->Format(), 22616);
    // XX is a kind of UU, and Base64 derives from Hex, not the other way round.
    EXPECT_TRUE(TStringFormat_XX::Class()->InheritsFrom(TStringFormat_UU::Class()));
    EXPECT_TRUE(B64()->InheritsFrom(Hex()));
    EXPECT_FALSE(Hex()->InheritsFrom(B64()));
}

// ---------------------------------------------------------------------------------------
// Classes a program adds: they override only what they need.

// The classic UU alphabet (space to underscore), so Python's binascii.b2a_uu is the peer.
class TStringFormat_Classic : public TStringFormat_UU {
public:
    // The class keeps a static descriptor object, and that descriptor is what Class-style calls in
    // the tests use.
    static const TStringFormat_Classic Descriptor;
    // Sixty-four characters from space through underscore; each one's index is the 6-bit value it
    // codes, so '!' stands for 1 and 'M' for 45.
    const char* CharTable() const override {
        return " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    }
    using TStringFormat_UU::TStringFormat_UU;
};
// Built at compile time from the class name and the parent's descriptor, so inheritance checks and
// the inherited Name go through the UU parent.
constinit const TStringFormat_Classic TStringFormat_Classic::Descriptor{"TStringFormat_Classic",
                                                                        &TStringFormat_UU::Descriptor};

// Hex over its own alphabet (digits reversed), derived from the class without a table.
class TStringFormat_Lower : public TStringFormat_HEXL {
public:
    static const TStringFormat_Lower Descriptor;
    // The first sixteen characters give digit values 0..15, so 'F' stands for 0 and '0' for 15.
    const char* CharTable() const override { return "FEDCBA9876543210X$ "; }
    using TStringFormat_HEXL::TStringFormat_HEXL;
};
constinit const TStringFormat_Lower TStringFormat_Lower::Descriptor{"TStringFormat_Lower",
                                                                    &TStringFormat_HEXL::Descriptor};

// No underscore in the name and nothing overridden.
class TPlain : public TStringFormat {
public:
    static const TPlain Descriptor;
    using TStringFormat::TStringFormat;
};
constinit const TPlain TPlain::Descriptor{"TPlain", &TStringFormat::Descriptor};

class TStringFormat_Short : public TStringFormat_UU {
public:
    static const TStringFormat_Short Descriptor;
    // A three-character table, far shorter than a line coding needs.
    const char* CharTable() const override { return "ABC"; }
    using TStringFormat_UU::TStringFormat_UU;
};
constinit const TStringFormat_Short TStringFormat_Short::Descriptor{"TStringFormat_Short",
                                                                    &TStringFormat_UU::Descriptor};

TEST(TextFormats, DerivedLineCodingMatchesBinasciiUu) {
    const TStringFormat_Classic* uu = &TStringFormat_Classic::Descriptor;
    std::string b45, b46;
    // Bytes 0..44 go to b45 and byte 45 to b46; the next line makes b46 the full 46 bytes 0..45.
    for (int i = 0; i < 46; ++i) (i < 45 ? b45 : b46).push_back(char(i));
    b46 = b45 + b46;
    const struct {
        std::string bytes;
        std::string text;  // binascii.b2a_uu per 45-byte line, newlines removed
    } cases[] = {
        {"A", "!00  "},
        {"AB", "\"04( "},
        {"ABC", "#04)#"},
        {"foobar", "&9F]O8F%R"},
        {b45, "M  $\" P0%!@<(\"0H+# T.#Q 1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL"},
        {b46, "M  $\" P0%!@<(\"0H+# T.#Q 1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL!+0  "},
    };
    for (const auto& c : cases) {
        const std::string text = uu->StrTo(c.bytes.data(), int32_t(c.bytes.size()));
        EXPECT_EQ(text, c.text);
        // Output of the encoder must also pass the strict test and decode back to the same bytes.
        EXPECT_TRUE(uu->IsValid(text.data(), int32_t(text.size()), true)) << text;
        EXPECT_EQ(uu->ToStr(text.data(), int32_t(text.size())), c.bytes) << text;
    }
    // The derived class does not override Name, so it reports the UU parent's name.
    EXPECT_EQ(uu->Name(), "UU Coding");  // inherited from the parent, which has its own
    EXPECT_EQ(uu->Format(), sfUU);
}

TEST(TextFormats, LineDecoderStopsAtTheEndOfTheText) {
    const TStringFormat_Classic* uu = &TStringFormat_Classic::Descriptor;
    // A lone length character announcing 45 bytes: nothing follows, nothing is invented.
    EXPECT_EQ(uu->ToStr("M", 1), "");
    // Announces 6 bytes, text ends inside the second group: the partial group's bytes
    // (unshifted) are kept, then decoding stops.
    const std::string partial = uu->ToStr("&9F]O8F", -1);
    EXPECT_LE(partial.size(), 6u);
    EXPECT_EQ(partial.substr(0, 3), "foo");
    // The truncated line decodes leniently above, but the strict test refuses it.
    EXPECT_FALSE(uu->IsValid("&9F]O8F", 7, true));
    // A length character past 45 raises with the class's Name.
    try {
        // 'N' has index 46, one more than the 45 a line may hold, so the decoder raises.
        uu->ToStr("N", 1);
        ADD_FAILURE();
    } catch (const EStringFormat& e) {
        EXPECT_STREQ(e.what(), "Input is not an valid UU Coding Format.");
    }
    EXPECT_THROW(uu->ToStr("~", 1), EStringFormat);  // not in the table at all
}

TEST(TextFormats, DerivedHexTableAndPlainNames) {
    const TStringFormat_Lower* lower = &TStringFormat_Lower::Descriptor;
    // Traced through the reversed table: 0x00 gives "FF"; 0xAB gives '5' (A = 10) then '4' (B =
    // 11); 0xFF gives "00".
    EXPECT_EQ(lower->StrTo("\x00\xab\xff", 3), "FF5400");
    EXPECT_EQ(lower->ToStr("ff 54 00", 8), Bytes({0x00, 0xAB, 0xFF}));  // case folded first
    EXPECT_FALSE(lower->IsValid("ff", 2, true));                      // the test does not fold
    EXPECT_EQ(lower->Name(), "Hexadecimal lowercase");
    EXPECT_EQ(TPlain::Descriptor.Name(), "TPlain");
    // TPlain copies bytes through, the embedded NUL included, because the length is given as 3.
    EXPECT_EQ(TPlain::Descriptor.StrTo("a\0b", 3), std::string("a\0b", 3));
}

TEST(TextFormats, ShortTableIsRefusedNotOverrun) {
    const TStringFormat_Short* s = &TStringFormat_Short::Descriptor;
    // Encoding refuses a table too short to look up every value in; decoding below still works for
    // the characters the table holds.
    EXPECT_THROW(s->StrTo("A", 1), Exception);
    EXPECT_EQ(s->ToStr("A", 1), "");  // length character 0: an empty line
    // 'Z' is not among "ABC", so it cannot be a length character, and decoding raises.
    EXPECT_THROW(s->ToStr("Z", 1), EStringFormat);
}

TEST(TextFormats, HugeLengthsAreRefusedBeforeAnyByteIsRead) {
    // The size check comes first, so a length far past the buffer is never acted on.
    const char tiny[4] = {1, 2, 3, 4};
    // Hex needs two characters per byte, so (1<<30)+1 bytes would need 2^31+2 characters, past
    // INT32_MAX; Base64's 1610612736 bytes would need 4/3 as many, which is exactly 2^31.
    EXPECT_THROW(Hex()->StrTo(tiny, INT32_MAX), Exception);
    EXPECT_THROW(Hex()->StrTo(tiny, (1 << 30) + 1), Exception);
    EXPECT_THROW(B64()->StrTo(tiny, 1610612736), Exception);
    EXPECT_THROW(TStringFormat_Classic::Descriptor.StrTo(tiny, 1700000000), Exception);
}

TEST(TextFormats, StrayCharactersAndHighBytes) {
    // Bytes >= 0x80 and NUL are outside every table: skipped by decoders, refused by tests.
    std::string text = "\x80Zm\xff" "9v\0";
    text.push_back('\0');
    // The high bytes and the NUL are skipped, leaving the digits of "Zm9v", whose first three
    // bytes are "foo".
    EXPECT_EQ(B64()->ToStr(text.data(), int32_t(text.size())).substr(0, 3), "foo");
    EXPECT_FALSE(B64()->IsValid(text.data(), int32_t(text.size()), true));
    // 0xC1, 0xE1 and 0xB0 are skipped, leaving the digits 4 and 1, which make the single byte
    // 0x41.
    EXPECT_EQ(Hex()->ToStr("\xc1\xe1" "41\xb0", 5), "A");
}

}  // namespace
}  // namespace mox
