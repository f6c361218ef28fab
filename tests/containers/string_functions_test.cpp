// Containers in strings (byte and hexadecimal form, 8-bit and UTF-16), the tests for
// encrypted strings and files, and the ten text encodings.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "containers/container_test_util.h"
#include "containers/encryption.h"
#include "containers/records.h"
#include "rtl/bounded_child_test_util.h"
#include "mox/containers.h"
#include "mox/streams.h"
#include "mox/toolkit.h"

using namespace mox;
using namespace moxtest;

namespace {

// The message raised when the container's length does not match the length its header records.
const char kLengthError[] = "MOXDecompressAndDecryptBuffer error: Invalid length of compressed data";

// The ten levels in the order of their level bytes, 0 to 9.
const TMOXCompressionLevel kAllLevels[] = {moxNone,    zlibFastest, zlibNormal,  ppmNormal,  ppmMax,
                                           zlibMax,    ppmFastest,  bzipFastest, bzipNormal, bzipMax};

// Every byte value once, NUL included, so the round trips must carry lengths and cannot stop at a
// terminator.
AnsiString AllByteValues() {
    AnsiString s(256, '\0');
    for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
    return s;
}

// Lowers only the letters A to Z, so hexadecimal text can be tried in lower case while other bytes
// stay untouched.
AnsiString Lower(AnsiString s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Compresses and encrypts in, and fails the test if the call returns false. hex picks the
// hexadecimal form over the byte form, and noCRC is passed through unchanged.
AnsiString Pack(const AnsiString& in, const AnsiString& pw, TMOXCompressionLevel level, bool hex,
                bool noCRC = false) {
    AnsiString out;
    EXPECT_TRUE(MOXCompressAndEncryptString(in, out, pw, level, noCRC, hex)) << int(level);
    return out;
}

// The UTF-16 counterpart of Pack, always with the CRC.
UnicodeString Pack16(const UnicodeString& in, const UnicodeString& pw, TMOXCompressionLevel level, bool hex) {
    UnicodeString out;
    EXPECT_TRUE(MOXCompressAndEncryptString(in, out, pw, level, false, hex)) << int(level);
    return out;
}

// Container bytes of either form of container text.
AnsiString ContainerOf(const AnsiString& text) {
    // Text that begins with the signature "QTZB" is already the byte form. Any other text is
    // decoded from hexadecimal with format 16.
    return text.compare(0, 4, "QTZB") == 0 ? text : FormatToStr(text.data(), int32_t(text.size()), 16);
}

// ---------------------------------------------------------------------------------------
// Container text

TEST(StringContainer, AbcInHexFormReadsBackInEitherCase) {
    // One level for each engine, each with and without a password.
    for (const TMOXCompressionLevel level : {moxNone, zlibNormal, ppmNormal, bzipFastest}) {
        for (const char* pw : {"", "secret"}) {
            SCOPED_TRACE(testing::Message() << "level " << int(level) << " password '" << pw << "'");
            const AnsiString hex = Pack("abc", pw, level, true);
            const AnsiString bytes = Pack("abc", pw, level, false);
            // Every container has a 24-byte header, so even "abc" needs at least 24 bytes. Bytes 4
            // to 7 hold the length of the packed data that follows.
            ASSERT_GE(bytes.size(), 24u);
            const uint32_t packedSize = LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4);
            // The same container both ways: equal data under equal passwords codes equally.
            EXPECT_EQ(hex.size(), 2 * (24 + packedSize));
            // The hex form opens with the signature's bytes, "QTZB", written as upper-case hex
            // digits.
            EXPECT_EQ(hex.substr(0, 8), "51545A42");
            EXPECT_EQ(hex, StrToFormat(bytes.data(), int32_t(bytes.size()), 16));
            EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), AnsiString::npos);
            // The reader must take upper-case hex, lower-case hex and the byte form. out starts as
            // "stale" to show that it gets replaced.
            for (const AnsiString& text : {hex, Lower(hex), bytes}) {
                AnsiString out = "stale";
                EXPECT_TRUE(MOXDecompressAndDecryptString(text, out, pw));
                EXPECT_EQ(out, "abc");
            }
        }
    }
}

TEST(StringContainer, EmptyInputGivesFalseAndEmptyOutput) {
    AnsiString out = "stale";
    UnicodeString out16 = u"stale";
    // Empty input gives false and clears the output in both forms and both string widths. The
    // readers below do the same for empty text.
    for (const bool hex : {false, true}) {
        out = "stale";
        EXPECT_FALSE(MOXCompressAndEncryptString(AnsiString(), out, "pw", zlibNormal, false, hex));
        EXPECT_EQ(out, "");
        out16 = u"stale";
        EXPECT_FALSE(MOXCompressAndEncryptString(UnicodeString(), out16, u"pw", zlibNormal, false, hex));
        EXPECT_EQ(out16, u"");
    }
    out = "stale";
    EXPECT_FALSE(MOXDecompressAndDecryptString(AnsiString(), out, ""));
    EXPECT_EQ(out, "");
    out16 = u"stale";
    EXPECT_FALSE(MOXDecompressAndDecryptString(UnicodeString(), out16, u""));
    EXPECT_EQ(out16, u"");
}

// Each case gives either UTF-16 data or 8-bit data, and packs it stored with no password so the
// payload can be compared byte for byte. For example, u"ab" must store as 61 00 62 00, and U+20AC
// as AC 20.
TEST(StringContainer, Utf16DataIsCodeUnitsLowByteFirst) {
    struct Case {
        UnicodeString in16;
        AnsiString in8;
        AnsiString payload;
    };
    const Case cases[] = {
        {u"ab", "", AnsiString("a\0b\0", 4)},
        {u"", "ab", "ab"},
        {u"\u20AC\uFFFF\u0100", "", AnsiString("\xAC\x20\xFF\xFF\x00\x01", 6)},
        {UnicodeString(1, u'\0'), "", AnsiString(2, '\0')},
    };
    for (const Case& c : cases) {
        AnsiString container;
        // An empty in16 selects the 8-bit case. The single-NUL case has one code unit, so it takes
        // the UTF-16 path and stores two zero bytes.
        if (c.in16.empty()) {
            container = Pack(c.in8, "", moxNone, false);
        } else {
            container = UnicodeToAnsi(Pack16(c.in16, u"", moxNone, false));
        }
        // A stored container is the 24-byte header plus the payload unchanged, and bytes 8 to 11
        // hold the payload's length: 4 for u"ab".
        ASSERT_EQ(container.size(), 24 + c.payload.size());
        EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(container.data()) + 8), c.payload.size());
        EXPECT_EQ(container.substr(24), c.payload);
    }
}

// 8-bit data read as UTF-16 pairs its bytes low byte first, and a last odd byte is dropped. So
// "abc" gives U+6261 and loses the 'c', and "a" gives nothing.
TEST(StringContainer, Utf16ReaderDropsAnOddLastByte) {
    struct Case {
        AnsiString data;
        UnicodeString expected;
    };
    const Case cases[] = {
        {"a", u""},
        {"abc", u"\u6261"},
        {AnsiString("\x01\x02\x03\x04\x05", 5), u"\u0201\u0403"},
        {AnsiString("\xAC\x20", 2), u"\u20AC"},
    };
    for (const Case& c : cases) {
        for (const bool hex : {false, true}) {
            // The 8-bit container text is widened with AnsiToUnicode, so the UTF-16 reader gets
            // the same container in both forms.
            const UnicodeString text = AnsiToUnicode(Pack(c.data, "pw", zlibFastest, hex));
            UnicodeString out = u"stale";
            EXPECT_TRUE(MOXDecompressAndDecryptString(text, out, u"pw"));
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(StringContainer, AllByteValuesRoundTripAtEveryLevelInBothForms) {
    // 512 bytes run at 10 levels × 2 passwords × 2 forms × 2 CRC settings, 80 round trips in all.
    // The second password has bytes above 127.
    const AnsiString data = AllByteValues() + AllByteValues();
    for (const TMOXCompressionLevel level : kAllLevels) {
        for (const char* pw : {"", "p\xE4ssw\xF6rd"}) {
            for (const bool hex : {false, true}) {
                for (const bool noCRC : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "level " << int(level) << " pw " << (*pw != 0)
                                                    << " hex " << hex << " noCRC " << noCRC);
                    const AnsiString text = Pack(data, pw, level, hex, noCRC);
                    // The text must count as encrypted exactly when the password is not empty.
                    EXPECT_EQ(IsMOXStringEncrypted(text), *pw != 0);
                    AnsiString out;
                    ASSERT_TRUE(MOXDecompressAndDecryptString(text, out, pw));
                    EXPECT_EQ(out, data);
                }
            }
        }
    }
}

TEST(StringContainer, Utf16ContainerTextInByteFormCarriesAllByteValues) {
    // Code units 0 to 255 put every byte value into a stored container, so its byte form
    // reads back only through a code page that is one to one over all 256 bytes.
    UnicodeString data;
    // Code units 0 to 255, then characters beyond one byte. U+1F600 enters the string as a
    // surrogate pair.
    for (char16_t c = 0; c < 256; ++c) data += c;
    data += u"\u20AC\u0152\U0001F600\uFFFE";
    data += char16_t(0xDC00);  // a lone surrogate is data like any other code unit
    const UnicodeString text = Pack16(data, u"", moxNone, false);
    // The stored byte form must contain every byte value, and widening it back must give the same
    // text unchanged.
    const AnsiString bytes = UnicodeToAnsi(text);
    for (int b = 0; b < 256; ++b) EXPECT_NE(bytes.find(static_cast<char>(b)), AnsiString::npos) << b;
    EXPECT_EQ(AnsiToUnicode(bytes), text);
    UnicodeString out;
    ASSERT_TRUE(MOXDecompressAndDecryptString(text, out, u""));
    EXPECT_EQ(out, data);

    // Each of the ten levels is run with and without a password, in both forms.
    for (const TMOXCompressionLevel level : kAllLevels) {
        for (const char16_t* pw : {u"", u"\u00E9\u20AC"}) {
            for (const bool hex : {false, true}) {
                SCOPED_TRACE(testing::Message() << "level " << int(level) << " hex " << hex);
                const UnicodeString packed = Pack16(data, pw, level, hex);
                EXPECT_EQ(IsMOXStringEncrypted(packed), *pw != 0);
                UnicodeString back = u"stale";
                ASSERT_TRUE(MOXDecompressAndDecryptString(packed, back, pw));
                EXPECT_EQ(back, data);
            }
        }
    }
}

TEST(StringContainer, Utf16PasswordKeysAsItsCodePageBytes) {
    // The UTF-16 password U+00E9 U+20AC must key like the bytes E9 80. Data packed from UTF-16
    // therefore reads back through the 8-bit reader as "a\0b\0".
    const UnicodeString text = Pack16(u"ab", u"\u00E9\u20AC", zlibNormal, true);
    const AnsiString text8 = UnicodeToAnsi(text);
    AnsiString out;
    ASSERT_TRUE(MOXDecompressAndDecryptString(text8, out, "\xE9\x80"));
    EXPECT_EQ(out, AnsiString("a\0b\0", 4));
    // A password of only the first byte fails and leaves the output empty.
    EXPECT_FALSE(MOXDecompressAndDecryptString(text8, out, "\xE9"));
    EXPECT_EQ(out, "");
    // Outside the code page a character keys as '?'.
    UnicodeString out16;
    // U+0436 keys as '?', so the text opens with the password "?".
    ASSERT_TRUE(MOXDecompressAndDecryptString(Pack16(u"xy", u"\u0436", zlibNormal, false), out16, u"?"));
    EXPECT_EQ(out16, u"xy");
}

TEST(StringContainer, ReaderFailuresLeaveOutputEmpty) {
    const AnsiString bytes = Pack("some data for the container", "pw", zlibNormal, false);
    const AnsiString hex = StrToFormat(bytes.data(), int32_t(bytes.size()), 16);
    struct Case {
        const char* name;
        AnsiString text;
        AnsiString pw;
        const char* raised;  // nullptr: false without raising
    };
    // Each case is read in 8-bit and UTF-16 form. A null raised means the read must return false
    // without raising; otherwise the read must raise exactly that message. Either way, both
    // outputs must end up empty.
    AnsiString flipped = bytes;
    // Flipping the lowest bit of the last byte damages the payload but leaves the length intact,
    // so the read returns false instead of raising the length error.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    // Valid hex that decodes to something other than a container gives false. A byte form one byte
    // short or long, or the bare four-byte signature, raises the length error. Text that is not
    // hex raises the format message, and "qtzb" is not the signature, so it is read as hex.
    const Case cases[] = {
        {"wrong password", bytes, "other", nullptr},
        {"no password", hex, "", nullptr},
        {"damaged payload", flipped, "pw", nullptr},
        {"hex of something else", "00112233445566778899AABBCCDDEEFF00112233445566778899", "pw", nullptr},
        {"byte form one short", bytes.substr(0, bytes.size() - 1), "pw", kLengthError},
        {"byte form one long", bytes + "x", "pw", kLengthError},
        {"signature alone", "QTZB", "pw", kLengthError},
        {"hex one byte short", hex.substr(0, hex.size() - 2), "pw", kLengthError},
        {"plain words", "plain words are not hexadecimal", "pw", "Input is not an valid Hexadecimal Format."},
        {"signature in lower case", "qtzb", "pw", "Input is not an valid Hexadecimal Format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsiString out = "stale";
        UnicodeString out16 = u"stale";
        if (c.raised == nullptr) {
            EXPECT_FALSE(MOXDecompressAndDecryptString(c.text, out, c.pw));
            EXPECT_FALSE(MOXDecompressAndDecryptString(AnsiToUnicode(c.text), out16, AnsiToUnicode(c.pw)));
        } else {
            EXPECT_EQ(MessageOf([&] { MOXDecompressAndDecryptString(c.text, out, c.pw); }), c.raised);
            EXPECT_EQ(MessageOf([&] {
                          MOXDecompressAndDecryptString(AnsiToUnicode(c.text), out16, AnsiToUnicode(c.pw));
                      }),
                      c.raised);
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(out16, u"");
    }
    // Besides its message, text that is not hex raises the type EStringFormat.
    EXPECT_THROW(
        {
            AnsiString out;
            MOXDecompressAndDecryptString("not hex", out, "");
        },
        EStringFormat);
}

TEST(StringContainer, OutputMayBeTheInput) {
    AnsiString s = "one string in and out";
    // The input string is also the output, so the whole input must be read before the output is
    // written.
    ASSERT_TRUE(MOXCompressAndEncryptString(s, s, "pw", ppmFastest, false, true));
    EXPECT_TRUE(IsMOXStringEncrypted(s));
    ASSERT_TRUE(MOXDecompressAndDecryptString(s, s, "pw"));
    EXPECT_EQ(s, "one string in and out");

    UnicodeString w = u"\u00E9t\u00E9 \u20AC";
    // Here the password is also the same string as the input and the output, so the password must
    // be taken before the output is written. Reading back uses a separate copy of the original
    // text.
    ASSERT_TRUE(MOXCompressAndEncryptString(w, w, w, bzipMax, true, false));
    ASSERT_TRUE(MOXDecompressAndDecryptString(w, w, u"\u00E9t\u00E9 \u20AC"));
    EXPECT_EQ(w, u"\u00E9t\u00E9 \u20AC");
}

// ---------------------------------------------------------------------------------------
// IsMOXStringEncrypted

TEST(StringDetection, TellsEncryptedContainerText) {
    const AnsiString plainBytes = Pack("detect me", "", zlibNormal, false);
    const AnsiString codedBytes = Pack("detect me", "pw", zlibNormal, false);
    const AnsiString codedHex = Pack("detect me", "pw", zlibNormal, true);
    // Nineteen bytes: "QTZB", then zeros, with byte 18 set to 2. The 19-byte string counts as
    // encrypted and its 18-byte prefix does not, so the flag must lie inside the text.
    AnsiString nineteen = "QTZB" + AnsiString(15, '\0');
    nineteen[18] = 2;
    struct Case {
        const char* name;
        AnsiString text;
        bool expected;
    };
    // Hex may be lower case and may hold spaces and commas between byte pairs. Valid hex without
    // the signature, and text too short to hold the flag, count as not encrypted.
    const Case cases[] = {
        {"byte form without password", plainBytes, false},
        {"hex form without password", Pack("detect me", "", zlibNormal, true), false},
        {"byte form with password", codedBytes, true},
        {"hex form with password", codedHex, true},
        {"lower-case hex with password", Lower(codedHex), true},
        {"hex with separators", "51 54 5a 42, " + codedHex.substr(8), true},
        {"ten bytes beginning QTZB", "QTZB\x01\x01\x01\x01\x01\x01", false},
        {"QTZB, flag at byte 18, 19 bytes", nineteen, true},
        {"QTZB, 18 bytes", nineteen.substr(0, 18), false},
        {"hex of 18 bytes", StrToFormat(nineteen.data(), 18, 16), false},
        {"hex of something else", "DEADBEEF", false},
        {"empty", "", false},
    };
    // Each case must give the same answer in 8-bit and in UTF-16 form.
    for (const Case& c : cases) {
        EXPECT_EQ(IsMOXStringEncrypted(c.text), c.expected) << c.name;
        EXPECT_EQ(IsMOXStringEncrypted(AnsiToUnicode(c.text)), c.expected) << c.name << " (UTF-16)";
    }
}

TEST(StringDetection, PlainWordsRaiseStringFormat) {
    // Text that is neither the signature nor hex raises EStringFormat, in both widths. A
    // lower-case "qtzb" counts as plain words.
    for (const char* text : {"The quick brown fox", "qtzb is not the signature", "hello", "12 34 zz"}) {
        EXPECT_THROW(IsMOXStringEncrypted(AnsiString(text)), EStringFormat) << text;
        EXPECT_THROW(IsMOXStringEncrypted(AnsiToUnicode(text)), EStringFormat) << text;
    }
    // A character outside the code page becomes '?', which is not hexadecimal either.
    EXPECT_THROW(IsMOXStringEncrypted(UnicodeString(u"51545A42\u0436")), EStringFormat);
}

// ---------------------------------------------------------------------------------------
// IsMOXFileEncrypted

class FileDetection : public ScratchDir {
protected:
    // Writes bytes to a file in the scratch directory and returns its path.
    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const auto path = File(name);
        WriteFileBytes(path, bytes);
        return path;
    }
    // Writes 3000 bytes of sample text to name.in, then compresses it at zlibNormal into name
    // under the password pw.
    std::filesystem::path HugeFile(const std::string& name, const AnsiString& pw) {
        const auto in = Write(name + ".in", SampleText(3000));
        const auto out = File(name);
        MOXCompressHugeFile(U(in), U(out), pw, zlibNormal, nullptr);
        return out;
    }
    // A stream container file written through TMOXStream.
    std::filesystem::path StreamFile(const std::string& name, const UnicodeString& pw, size_t dataSize) {
        // stream is declared after file, so it is destroyed first. Whatever it writes when it is
        // destroyed therefore reaches a file that is still open.
        const auto path = File(name);
        TFileStream file(U(path), fmCreate);
        TMOXStream stream(&file, true, pw, ppmFastest, 5);
        const Bytes data = SampleText(dataSize);
        // With no data nothing is written, yet the file made with a password must still count as
        // encrypted.
        if (!data.empty()) stream.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
        return path;
    }
    // A new stream container's header as the codec writes it, with the password's check
    // block when there is one, followed by a gap of extra bytes.
    static Bytes StreamContainer(const AnsiString& pw, size_t extra) {
        // The header carries extra bytes of gap. With a password, MakeCheckBlock fills the control
        // block and the check value, and the check is stored as Crc32 with EncMethod set to 1.
        TMOXStreamHeader h = NewStreamHeader(zlibNormal, BlockSizeForNormal, static_cast<int32_t>(extra));
        if (!pw.empty()) {
            uint32_t check = 0;
            MakeCheckBlock(pw, h.controlBlock, check);
            h.Crc32 = static_cast<int32_t>(check);
            h.EncMethod = 1;
        }
        // The header is followed by extra gap bytes filled with 0x5A.
        Bytes b(MOXStreamHeaderSize + extra, 0x5A);
        StoreStreamHeader(h, b.data());
        return b;
    }
    // Returns a copy of b with one byte changed.
    static Bytes WithByte(Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    }
    // Returns a copy of b cut down to size bytes.
    static Bytes Cut(Bytes b, size_t size) {
        b.resize(size);
        return b;
    }
};

// Each case is a file whose expected answer comes from its header. A "QTZB" header keeps its flag
// at byte 22 and a "QTZH" header at byte 8, and any nonzero flag counts. Files under 128 bytes,
// missing files and lower-case signatures count as not encrypted.
TEST_F(FileDetection, JudgesByTheHeaderFlag) {
    Bytes stream(128, 0);
    std::memcpy(stream.data(), "QTZB", 4);
    Bytes huge(128, 0);
    std::memcpy(huge.data(), "QTZH", 4);
    const Bytes buffer = [] {
        const Bytes data = SampleNoise(200);
        Owned c;
        EXPECT_TRUE(MOXCompressAndEncryptBuffer(data.data(), 200, c.p, c.n, "pw", moxNone, false));
        return c.bytes();
    }();
    // The buffer container sets byte 18 but not byte 22. Its file counts as encrypted only once
    // byte 22 is set, because the file check reads the stream header's position.
    ASSERT_EQ(buffer[18], 1);
    ASSERT_EQ(buffer[22], 0);
    const Bytes text = SampleText(500);

    struct Case {
        const char* name;
        std::filesystem::path path;
        bool expected;
    };
    const Case cases[] = {
        {"missing", File("missing"), false},
        {"empty", Write("empty", {}), false},
        {"3 bytes", Write("three", {'Q', 'T', 'Z'}), false},
        {"127 bytes of a flagged stream header", Write("s127", Cut(WithByte(stream, 22, 1), 127)), false},
        {"127 bytes of a flagged huge header", Write("h127", Cut(WithByte(huge, 8, 1), 127)), false},
        {"stream file without password", StreamFile("st0", u"", 3000), false},
        {"stream file with password", StreamFile("st1", u"pw", 3000), true},
        {"empty stream file with password", StreamFile("st2", u"\u00E9", 0), true},
        {"stream container without password", Write("sc0", StreamContainer("", 0)), false},
        {"stream container with password", Write("sc1", StreamContainer("pw", 0)), true},
        {"stream container with password and a gap", Write("sc2", StreamContainer("pw", 40)), true},
        {"127 bytes of a stream container with password", Write("sc127", Cut(StreamContainer("pw", 0), 127)),
         false},
        {"stream header, flag 0", Write("s0", stream), false},
        {"stream header, flag 1", Write("s1", WithByte(stream, 22, 1)), true},
        {"stream header, flag 255", Write("s255", WithByte(stream, 22, 255)), true},
        {"huge header, flag 0", Write("h0", huge), false},
        {"huge header, flag 2", Write("h2", WithByte(huge, 8, 2)), true},
        {"huge header flag at the stream offset", Write("h22", WithByte(huge, 22, 1)), false},
        {"huge-file container without password", HugeFile("huge-plain", ""), false},
        {"huge-file container with password", HugeFile("huge-coded", "pw"), true},
        {"buffer container with password", Write("buffer", buffer), false},
        {"buffer container with byte 22 set", Write("buffer22", WithByte(buffer, 22, 1)), true},
        {"text", Write("text", text), false},
        {"signature in lower case", Write("lower", WithByte(WithByte(stream, 0, 'q'), 22, 1)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsMOXFileEncrypted(U(c.path)), c.expected) << c.name;
}

// A link to a flagged file is followed. A dangling link answers false, like a missing file,
// without raising.
TEST_F(FileDetection, LinksAreFollowed) {
    Bytes stream(200, 0);
    std::memcpy(stream.data(), "QTZB", 4);
    stream[22] = 1;
    const auto target = Write("target", stream);
    std::filesystem::create_symlink(target, File("link"));
    std::filesystem::create_symlink(File("nowhere"), File("dangling"));
    EXPECT_TRUE(IsMOXFileEncrypted(U(File("link"))));
    EXPECT_FALSE(IsMOXFileEncrypted(U(File("dangling"))));
}

TEST_F(FileDetection, DirectoryOrUnreadableFileRaisesTheOpenError) {
    // A directory, reached directly or through a link, raises EFOpenError with the path and the
    // text of EISDIR.
    std::filesystem::create_directory(File("sub"));
    std::filesystem::create_directory_symlink(File("sub"), File("sublink"));
    for (const char* name : {"sub", "sublink"}) {
        const std::string path = File(name).string();
        EXPECT_THROW(IsMOXFileEncrypted(U(path)), EFOpenError) << name;
        EXPECT_EQ(MessageOf([&] { IsMOXFileEncrypted(U(path)); }), "Cannot open file \"" + path + "\". " +
                                                                         std::strerror(EISDIR));
    }
    // The unreadable file is checked only when the user is not root, since root is not stopped by
    // mode 0.
    if (::geteuid() != 0) {
        const auto locked = Write("locked", Bytes(128, 'Q'));
        ::chmod(locked.c_str(), 0);
        EXPECT_THROW(IsMOXFileEncrypted(U(locked)), EFOpenError);
    }
}

// A pipe is no file to judge: refused at once (bounded in a child, so that waiting for
// its other end fails) and named; it stays a pipe.
TEST_F(FileDetection, APipeRaisesTheOpenErrorAtOnce) {
    // The expected result is the class name, the error number ESPIPE and the message. The file
    // must still be a FIFO afterwards.
    const std::string path = File("pipe").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(rtltest::InBoundedChild([&] { return rtltest::RaisedBy([&] { IsMOXFileEncrypted(U(path)); }); }),
              "EFOpenError " + std::to_string(ESPIPE) + " Cannot open file \"" + path +
                  "\". The file is a pipe or a socket; a stream must be able to seek in its file.");
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// ---------------------------------------------------------------------------------------
// Text encodings

TEST(TextEncodings, Rfc4648Vectors) {
    // Padded Base64 and upper-case hex for the standard RFC 4648 vectors. The hex reader must also
    // take lower case.
    struct Case {
        AnsiString data, base64, base16;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666F"},
        {"foo", "Zm9v", "666F6F"},
        {"foob", "Zm9vYg==", "666F6F62"},
        {"fooba", "Zm9vYmE=", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "666F6F626172"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MOXStringToMIMEBase64(c.data), c.base64);
        EXPECT_EQ(MOXMIMEBase64ToString(c.base64), c.data);
        EXPECT_EQ(MOXStringToHEXUpper(c.data), c.base16);
        EXPECT_EQ(MOXHEXUpperToString(c.base16), c.data);
        EXPECT_EQ(MOXHEXUpperToString(Lower(c.base16)), c.data);
    }
}

TEST(TextEncodings, AgreeWithTheToolkitConversions) {
    // Each converter must give exactly what StrToFormat and FormatToStr give with its paired
    // format number. This is checked on all byte values, 5000 bytes of noise and a lone NUL.
    const AnsiString all = AllByteValues();
    const Bytes sample = SampleNoise(5000);
    const AnsiString noise(sample.begin(), sample.end());
    struct Case {
        AnsiString (*encode)(const AnsiString&);
        AnsiString (*decode)(const AnsiString&);
        int32_t format;
    };
    const Case cases[] = {
        {MOXStringToMIMEBase64, MOXMIMEBase64ToString, 4196},
        {MOXStringToHEXUpper, MOXHEXUpperToString, 16},
    };
    for (const Case& c : cases) {
        for (const AnsiString& data : {all, noise, AnsiString(1, '\0')}) {
            const AnsiString text = c.encode(data);
            EXPECT_EQ(text, StrToFormat(data.data(), int32_t(data.size()), c.format)) << c.format;
            EXPECT_EQ(c.decode(text), data) << c.format;
            EXPECT_EQ(c.decode(text), FormatToStr(text.data(), int32_t(text.size()), c.format)) << c.format;
        }
    }
    // Characters outside each alphabet raise EStringFormat.
    EXPECT_THROW(MOXMIMEBase64ToString("not*base64"), EStringFormat);
    EXPECT_THROW(MOXHEXUpperToString("0G"), EStringFormat);
}

TEST(TextEncodings, FormatsWithoutCharacterTablesRaise) {
    struct Case {
        AnsiString (*convert)(const AnsiString&);
        const char* message;
    };
    // Lower-case hex, UU and XX encoding turn empty input into empty output. Any other input
    // raises "Not implemented" with that format's number.
    const Case cases[] = {
        {MOXStringToHEXLower, "Not implemented 3"}, {MOXHEXLowerToString, "Not implemented 3"},
        {MOXStringToUUEncode, "Not implemented 5"}, {MOXUUEncodeToString, "Not implemented 5"},
        {MOXStringToXXEncode, "Not implemented 6"}, {MOXXXEncodeToString, "Not implemented 6"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.convert(""), "");
        for (const char* data : {"a", "abc", "61"})
            EXPECT_EQ(MessageOf([&] { c.convert(data); }), c.message) << data;
    }
}

TEST(TextEncodings, VersionTextIsEmpty) { EXPECT_TRUE(internalCurrentVersionText.empty()); }

}  // namespace

// Strings past the signed 32-bit counts of the containers and conversions: refused, never
// cut short or taken as zero-terminated. Gigabytes of memory, so outside the default run.
TEST(StringFunctionsLong, OversizedStringsAreRefused) {
    {
        // One byte more than a signed 32-bit count can hold. Compressing and decompressing must
        // both give false and clear the output, and the text conversions must raise instead of
        // cutting the string short.
        const AnsiString big(size_t{INT32_MAX} + 1, 'A');
        AnsiString out = "stale";
        EXPECT_FALSE(MOXCompressAndEncryptString(big, out, "", moxNone, true, false));
        EXPECT_EQ(out, "");
        out = "stale";
        EXPECT_FALSE(MOXDecompressAndDecryptString(big, out, ""));
        EXPECT_EQ(out, "");
        EXPECT_EQ(MessageOf([&] { MOXStringToHEXUpper(big); }), "Text too long for a text format");
        EXPECT_EQ(MessageOf([&] { IsMOXStringEncrypted(big); }), "Text too long for a text format");
    }
    {
        // 2^30 code units are 2^31 bytes of data, one more than a container holds.
        const UnicodeString big(size_t{1} << 30, u'A');
        // Output that has been set before the call must come back empty when the input is refused.
        UnicodeString out = u"stale";
        EXPECT_FALSE(MOXCompressAndEncryptString(big, out, u"", moxNone, true, false));
        EXPECT_EQ(out, u"");
    }
}
