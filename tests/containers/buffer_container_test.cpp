// Buffer container: exact bytes, length rules, every level with and without password and
// checksum, payloads read by the real engines, and damaged input.
#include <bzlib.h>
#include <zlib.h>

#include <random>

#include "containers/container_test_util.h"
#include "containers/levels.h"
#include "mox/containers.h"
#include "mox/engines.h"

using namespace mox;
using namespace moxtest;

namespace {

// Tests the buffer container's round trip through its header, its payload and its error handling.
// Pack and Unpack wrap the library calls, while EngineDecode reads the payload straight through
// zlib, bzip2 or the PPM decoder to show that the bytes after the 24-byte header are the engine's
// own stream. The header exercised here holds a four-byte signature, the packed size at 4, the
// original size at 8, a checksum at 12, the level at 16, a checksum mode at 17, two encryption
// flags at 18 and 19, and an extra-byte count at 20. Only a total length other than 24 plus extra
// plus packed raises, with the message in kLengthError; other damage is expected to give false.
const char kLengthError[] = "MOXDecompressAndDecryptBuffer error: Invalid length of compressed data";

// A refused pack only records a test failure, so callers still get a value back; several tests
// therefore assert a size of at least 24 before indexing the header.
Bytes Pack(const Bytes& in, TMOXCompressionLevel level, const AnsiString& pw = "", bool noCRC = false) {
    Owned out;
    EXPECT_TRUE(MOXCompressAndEncryptBuffer(in.data(), static_cast<int32_t>(in.size()), out.p, out.n, pw, level, noCRC));
    return out.bytes();
}

// Reads from an exact-size copy. Returns false, or true with the data in *data.
bool Unpack(const Bytes& container, const AnsiString& pw, Bytes* data = nullptr) {
    // The copy holds exactly container.size() bytes, so a read past the declared length falls
    // outside the allocation instead of into spare vector capacity.
    auto copy = ExactCopy(container);
    Owned out;
    const bool ok = MOXDecompressAndDecryptBuffer(copy.get(), static_cast<int32_t>(container.size()), out.p, out.n, pw);
    if (ok && data) *data = out.bytes();
    // A false result must not hand back an output buffer, so out.p has to stay null.
    if (!ok) {
        EXPECT_EQ(out.p, nullptr);
    }
    return ok;
}

// Reaching the line after the call means nothing was thrown, which counts as a failure; returning
// false is not accepted here.
void ExpectLengthError(const Bytes& container) {
    auto copy = ExactCopy(container);
    Owned out;
    try {
        MOXDecompressAndDecryptBuffer(copy.get(), static_cast<int32_t>(container.size()), out.p, out.n, "");
        ADD_FAILURE() << "no length error for " << container.size() << " bytes";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kLengthError);
    }
}

// The payload read back by the engine itself, outside the container code.
Bytes EngineDecode(TMOXCompressionLevel level, const uint8_t* p, size_t n, size_t trueSize) {
    // One spare byte: if the stream decodes to more than trueSize bytes, the result comes out
    // longer than the input and the caller's comparison fails instead of the excess going unseen.
    Bytes out(trueSize + 1);
    switch (level) {
        case moxNone: return Bytes(p, p + n);
        case zlibFastest:
        case zlibNormal:
        case zlibMax: {
            // len goes in as the capacity and comes back as the decoded length.
            uLongf len = out.size();
            EXPECT_EQ(uncompress(out.data(), &len, p, n), Z_OK);
            out.resize(len);
            return out;
        }
        case bzipFastest:
        case bzipNormal:
        case bzipMax: {
            unsigned len = static_cast<unsigned>(out.size());
            // The same in/out length convention applies; the two trailing zeros select bzip2's
            // normal-memory decoder with no verbosity.
            EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len,
                                                 const_cast<char*>(reinterpret_cast<const char*>(p)),
                                                 static_cast<unsigned>(n), 0, 0),
                      BZ_OK);
            out.resize(len);
            return out;
        }
        // The PPM levels land here; o.n is set to the expected size before the call, so the
        // decoder is told how many bytes to produce.
        default: {
            Owned o;
            o.n = static_cast<int32_t>(trueSize);
            PPMDecompressBuf(p, static_cast<int32_t>(n), o.p, o.n);
            return o.bytes();
        }
    }
}

// Packs one byte with a password to find out whether this build accepts encryption; tests skip
// their password checks when it does not.
bool EncryptionAvailable() {
    const uint8_t b = 1;
    Owned out;
    return MOXCompressAndEncryptBuffer(&b, 1, out.p, out.n, "probe", moxNone, false);
}

}  // namespace

TEST(BufferContainer, OneStoredByteGivesTheDocumentedContainer) {
    // CRC32 with start 0 and no inversion of "a" is 0x3AB551CE (Python: ~zlib.crc32(b"a", ~0)).
    const Bytes expected = {'Q', 'T', 'Z', 'B', 1, 0, 0, 0, 1, 0, 0, 0, 0xCE, 0x51, 0xB5, 0x3A,
                            0, 1, 0, 0, 0, 0, 0, 0, 'a'};
    // The expected fields, in order: signature, packed size 1, original size 1, checksum, level 0,
    // checksum mode 1, two zero encryption flags, zero extra bytes, then the byte itself.
    EXPECT_EQ(Pack({'a'}, moxNone), expected);
    Bytes data;
    ASSERT_TRUE(Unpack(expected, "", &data));
    EXPECT_EQ(data, Bytes{'a'});
}

// noCRC must zero both the checksum at 12..15 and the mode byte at 17, at stored and compressed
// levels alike, and the container must still decode.
TEST(BufferContainer, NoCRCLeavesChecksumBytesZero) {
    const Bytes in = SampleText(5000);
    for (auto level : {moxNone, zlibNormal, bzipFastest, ppmFastest}) {
        const Bytes c = Pack(in, level, "", true);
        ASSERT_GE(c.size(), 24u);
        EXPECT_EQ(Bytes(c.begin() + 12, c.begin() + 16), Bytes(4, 0)) << int(level);
        EXPECT_EQ(c[17], 0) << int(level);
        Bytes data;
        ASSERT_TRUE(Unpack(c, "", &data));
        EXPECT_EQ(data, in);
    }
}

// Zero, negative and null inputs must be refused before either output is written; the sentinel
// pointer and the size -77 prove both were left alone.
TEST(BufferContainer, EmptyOrNullInputGivesFalseAndTouchesNothing) {
    const uint8_t b = 0;
    void* sentinel = reinterpret_cast<void*>(uintptr_t{0x1234});
    void* out = sentinel;
    int32_t outSize = -77;
    EXPECT_FALSE(MOXCompressAndEncryptBuffer(&b, 0, out, outSize, "", zlibNormal, false));
    EXPECT_FALSE(MOXCompressAndEncryptBuffer(&b, -5, out, outSize, "", zlibNormal, false));
    EXPECT_FALSE(MOXCompressAndEncryptBuffer(nullptr, 10, out, outSize, "", zlibNormal, false));
    EXPECT_FALSE(MOXDecompressAndDecryptBuffer(&b, 0, out, outSize, ""));
    EXPECT_FALSE(MOXDecompressAndDecryptBuffer(nullptr, 25, out, outSize, ""));
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(outSize, -77);
}

TEST(BufferContainer, LengthMismatchRaisesWithoutReadingPastTheInput) {
    // Prefixes start at 4 bytes because anything shorter lacks the full signature and gives false
    // rather than raising.
    const Bytes c = Pack(SampleText(300), zlibFastest);
    // Every prefix from the bare signature to one byte short of the whole container.
    for (size_t n = 4; n < c.size(); ++n) ExpectLengthError(Bytes(c.begin(), c.begin() + n));
    // One trailing byte is also a mismatch, so the length must match exactly and is not just a
    // minimum.
    Bytes longer = c;
    longer.push_back(0);
    ExpectLengthError(longer);
    // 24 + extraSize + packedSize would wrap to 48 in 32 bits.
    Bytes wrapped(48, 0);
    std::memcpy(wrapped.data(), "QTZB", 4);
    StoreLE32(wrapped.data() + 4, 25);
    // Worked number: 24 + 0xFFFFFFFF + 25 = 0x100000030, which truncates to 48, the real length;
    // the check must not be fooled by the wrap.
    StoreLE32(wrapped.data() + 20, 0xFFFFFFFFu);
    ExpectLengthError(wrapped);
}

// A wrong fourth signature letter, or input shorter than the signature, returns false with no
// exception.
TEST(BufferContainer, InputWithoutSignatureGivesFalseWithoutRaising) {
    Bytes c = Pack(SampleText(100), moxNone);
    c[3] = 'b';
    EXPECT_FALSE(Unpack(c, ""));
    EXPECT_FALSE(Unpack(Bytes{'Q', 'T', 'Z'}, ""));
    EXPECT_FALSE(Unpack(Bytes{'x'}, ""));
}

// The packed size at 4 is left alone; with the count at 20 set to 5, 24 + extra + packed still
// equals the new length, and the payload must be found past the inserted bytes.
TEST(BufferContainer, ExtraBytesBeforeThePayloadAreSkipped) {
    const Bytes in = SampleText(2000);
    for (auto level : {moxNone, zlibMax, bzipNormal, ppmNormal}) {
        Bytes c = Pack(in, level);
        ASSERT_GE(c.size(), 24u);
        c.insert(c.begin() + 24, {9, 8, 7, 6, 5});
        StoreLE32(c.data() + 20, 5);
        Bytes data;
        ASSERT_TRUE(Unpack(c, "", &data)) << int(level);
        EXPECT_EQ(data, in);
    }
}

// Levels of 10 and up are refused both when packing and when read from byte 16 of an otherwise
// valid stored container; out.p staying null shows that no refused pack returned a buffer.
TEST(BufferContainer, LevelsTenAndAboveAreRefused) {
    const Bytes in = SampleText(100);
    Owned out;
    for (int level : {10, 11, 128, 255}) {
        EXPECT_FALSE(MOXCompressAndEncryptBuffer(in.data(), 100, out.p, out.n, "", TMOXCompressionLevel(level), false));
        Bytes c = Pack(in, moxNone);
        c[16] = static_cast<uint8_t>(level);
        EXPECT_FALSE(Unpack(c, ""));
    }
    EXPECT_EQ(out.p, nullptr);
}

// Original sizes at byte 8 that would be negative as int32 must be rejected; the checksum is off,
// so only the size check can catch them.
TEST(BufferContainer, UntrustedSizesGiveFalse) {
    const Bytes in = SampleText(4000);
    for (auto level : {moxNone, zlibNormal, ppmNormal, bzipNormal}) {
        Bytes c = Pack(in, level, "", true);
        ASSERT_GE(c.size(), 24u);
        StoreLE32(c.data() + 8, 0x80000000u);  // beyond INT32_MAX
        EXPECT_FALSE(Unpack(c, "")) << int(level);
        StoreLE32(c.data() + 8, 0xFFFFFFFFu);
        EXPECT_FALSE(Unpack(c, "")) << int(level);
    }
    // The PPM decoder must deliver exactly the recorded size, checksum or not.
    for (int delta : {-1, +1}) {
        Bytes c = Pack(in, ppmFastest, "", true);
        ASSERT_GE(c.size(), 24u);
        // Off by one in either direction must fail for PPM even without a checksum, so the
        // decoder's output length is compared with the header.
        StoreLE32(c.data() + 8, static_cast<uint32_t>(static_cast<int>(in.size()) + delta));
        EXPECT_FALSE(Unpack(c, "")) << delta;
    }
}

TEST(BufferContainer, AnyNonzeroCrcModeIsChecked) {
    const Bytes in = SampleText(500);
    Bytes c = Pack(in, moxNone);
    c[17] = 7;
    EXPECT_TRUE(Unpack(c, ""));
    // Byte 124 is 100 bytes into the stored data; with mode 7 treated as checked, this one-bit
    // flip fails the checksum.
    c[24 + 100] ^= 1;
    EXPECT_FALSE(Unpack(c, ""));
    c[17] = 0;  // without the checksum the damage goes unnoticed at moxNone
    Bytes data;
    EXPECT_TRUE(Unpack(c, "", &data));
    EXPECT_NE(data, in);
}

// Every level, with and without password and checksum, from one byte to several MiB.
class BufferContainerLevels : public ::testing::TestWithParam<int> {};

TEST_P(BufferContainerLevels, RoundTripAndPayloadIsTheEngineStream) {
    const auto level = static_cast<TMOXCompressionLevel>(GetParam());
    const bool crypto = EncryptionAvailable();
    // The 70000-byte case uses noise rather than text, so the engines also see data that does not
    // compress.
    for (size_t size : {size_t{1}, size_t{37}, size_t{70000}}) {
        const Bytes in = size == 70000 ? SampleNoise(size) : SampleText(size, static_cast<uint32_t>(size));
        for (bool noCRC : {false, true}) {
            const Bytes plain = Pack(in, level, "", noCRC);
            ASSERT_GE(plain.size(), 24u);
            // Packed size equals everything after the header, so the extra count is zero; without
            // a password, both flag bytes stay zero.
            EXPECT_EQ(LoadLE32(plain.data() + 4), plain.size() - 24);
            EXPECT_EQ(LoadLE32(plain.data() + 8), in.size());
            EXPECT_EQ(plain[16], level);
            EXPECT_EQ(plain[18], 0);
            EXPECT_EQ(plain[19], 0);
            EXPECT_FALSE(IsMOXBufferEncrypted(plain.data()));
            EXPECT_EQ(EngineDecode(level, plain.data() + 24, plain.size() - 24, in.size()), in);
            Bytes data;
            // An unencrypted container ignores whatever password is passed to the unpacker.
            ASSERT_TRUE(Unpack(plain, "any password", &data));
            EXPECT_EQ(data, in);

            if (!crypto) continue;
            const Bytes enc = Pack(in, level, "secret", noCRC);
            // Encryption must keep the size, change the payload, give the same bytes for the same
            // password and leave the container untouched while decoding it.
            ASSERT_EQ(enc.size(), plain.size());
            EXPECT_EQ(enc[18], 1);
            EXPECT_EQ(enc[19], 1);
            EXPECT_TRUE(IsMOXBufferEncrypted(enc.data()));
            EXPECT_NE(Bytes(enc.begin() + 24, enc.end()), Bytes(plain.begin() + 24, plain.end()));
            EXPECT_EQ(Pack(in, level, "secret", noCRC), enc) << "same password, same bytes";
            const Bytes before = enc;
            ASSERT_TRUE(Unpack(enc, "secret", &data));
            EXPECT_EQ(data, in);
            EXPECT_EQ(enc, before);
            // An empty password must fail on an encrypted container.
            EXPECT_FALSE(Unpack(enc, ""));
            // A wrong password is caught by the engine or the checksum; stored data without a
            // checksum cannot tell.
            if (!(level == moxNone && noCRC)) {
                EXPECT_FALSE(Unpack(enc, "Secret"));
            }
        }
    }
}

TEST_P(BufferContainerLevels, SeveralMegabytesRoundTrip) {
    const auto level = static_cast<TMOXCompressionLevel>(GetParam());
    // 3 << 20 is 3,145,728 bytes; comparing with EXPECT_TRUE keeps a failure from printing both
    // vectors.
    const Bytes in = SampleText(3 << 20);
    const AnsiString pw = EncryptionAvailable() ? "several" : "";
    const Bytes c = Pack(in, level, pw);
    Bytes data;
    ASSERT_TRUE(Unpack(c, pw, &data));
    EXPECT_TRUE(data == in);
}

TEST_P(BufferContainerLevels, DamagedContainersNeverCrashOrLie) {
    const auto level = static_cast<TMOXCompressionLevel>(GetParam());
    const Bytes in = SampleText(3000);
    // Odd-numbered levels use a password when encryption is available, so damage is tried on both
    // plain and encrypted payloads.
    const AnsiString pw = EncryptionAvailable() && level % 2 ? "flip" : "";
    const Bytes c = Pack(in, level, pw);
    ASSERT_GE(c.size(), 24u);
    // The seed depends on the level, so each instance repeats the same flips on every run.
    std::mt19937 rng(1234 + GetParam());
    // Every flip costs a full decoder set-up, which the big PPM and bzip2 models make slow
    // under the sanitizers; the fuzz targets go further.
    const int flips = level == ppmNormal || level == ppmMax ? 40 : LevelInfo(level).Engine == ekBZip2 ? 150 : 300;
    for (int i = 0; i < flips; ++i) {
        Bytes d = c;
        const size_t at = rng() % d.size();
        // XOR with a value from 1 to 255 always changes the chosen byte.
        d[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        Bytes data;
        bool ok = false;
        try {
            ok = Unpack(d, pw, &data);
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), kLengthError);
            // Only the packed-size and extra-count fields may produce the length exception.
            EXPECT_TRUE(at >= 4 && at < 8 || at >= 20 && at < 24) << at;
            continue;
        }
        // Success is allowed only where the data survived (a flip in a field nobody needs).
        if (ok) EXPECT_TRUE(data == in) << "byte " << at;
    }
}

// Range(0, 10) covers levels 0 through 9, the set that the refusal test places just below 10.
INSTANTIATE_TEST_SUITE_P(AllLevels, BufferContainerLevels, ::testing::Range(0, 10));

// A null pointer gives false, any nonzero byte 18 counts as encrypted, and the flag is ignored
// once the signature is broken.
TEST(BufferContainer, IsMOXBufferEncryptedReadsTheFlag) {
    EXPECT_FALSE(IsMOXBufferEncrypted(nullptr));
    Bytes c = Pack(SampleText(10), zlibNormal);
    EXPECT_FALSE(IsMOXBufferEncrypted(c.data()));
    c[18] = 2;
    EXPECT_TRUE(IsMOXBufferEncrypted(c.data()));
    c[0] = 'q';
    EXPECT_FALSE(IsMOXBufferEncrypted(c.data()));
}
