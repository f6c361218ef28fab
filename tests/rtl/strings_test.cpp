/*
 * Tests string conversion: every single byte of the ANSI code page round-trips, and characters it
 * cannot hold become '?'. UTF-8 round-trips, with U+FFFD replacing each bad byte. It also tests
 * the little-endian load and store helpers for integers and floats.
 */
#include <gtest/gtest.h>

#include "mox/rtl.h"

namespace mox {
namespace {

TEST(AnsiCodePage, EveryByteRoundTrips) {
    AnsiString all;
    // All 256 byte values, each mapping to one UTF-16 unit and back, so the conversion is
    // one-to-one over bytes.
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    UnicodeString wide = AnsiToUnicode(all);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(UnicodeToAnsi(wide), all);
}

TEST(AnsiCodePage, MapsWindows1252) {
    struct Case {
        uint8_t byte;
        char16_t unit;
    } cases[] = {{0x41, u'A'}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F},
                 {0x90, 0x0090}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0x99, 0x2122}, {0xE9, 0x00E9},
                 {0xFF, 0x00FF}};
    // Each case is checked in both directions, and streaming int(c.byte) names the byte that
    // failed.
    for (auto c : cases) {
        EXPECT_EQ(AnsiToUnicode(AnsiString(1, char(c.byte))), UnicodeString(1, c.unit)) << int(c.byte);
        EXPECT_EQ(UnicodeToAnsi(UnicodeString(1, c.unit)), AnsiString(1, char(c.byte))) << int(c.byte);
    }
}

TEST(AnsiCodePage, UnrepresentableBecomesQuestionMark) {
    // U+0080 has no byte of its own (0x80 is the euro sign); a surrogate pair is one character.
    EXPECT_EQ(UnicodeToAnsi(u"a\u0080b\u4E2D"), "a?b?");
    EXPECT_EQ(UnicodeToAnsi(u"x\U0001F600y"), "x?y");
}

TEST(Utf8, RoundTripsAndReplacesInvalid) {
    UnicodeString s = u"caf\u00E9 \u20AC \U0001F600";
    EXPECT_EQ(Utf8ToUnicode(UnicodeToUtf8(s)), s);
    EXPECT_EQ(UnicodeToUtf8(u"\u00E9"), "\xC3\xA9");
    // Each of the two bytes of the overlong sequence gets its own replacement character.
    EXPECT_EQ(Utf8ToUnicode("a\xC0\xAF" "b"), u"a\uFFFD\uFFFDb");  // overlong form
    EXPECT_EQ(Utf8ToUnicode("\xE2\x82"), u"\uFFFD\uFFFD");        // cut short
}

TEST(LittleEndian, FieldsAreByteOrderIndependent) {
    uint8_t b[8];
    // The value is stored low byte first, so b[0] is 4 and b[3] is 1.
    StoreLE32(b, 0x01020304);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(LoadLE32(b), 0x01020304u);
    StoreLE64(b, 0x0102030405060708ull);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(LoadLE64(b), 0x0102030405060708ull);
    StoreLE16(b, 0xBEEF);
    EXPECT_EQ(LoadLE16(b), 0xBEEF);
    // The float is stored as its bit pattern, so reading it back as a 32-bit integer checks the
    // exact bits.
    StoreLEFloat(b, 5.93f);
    EXPECT_EQ(LoadLE32(b), 0x40BDC28Fu);  // IEEE-754 single of 5.93
    EXPECT_EQ(LoadLEFloat(b), 5.93f);
}

}  // namespace
}  // namespace mox
