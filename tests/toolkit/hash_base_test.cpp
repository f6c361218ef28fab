// The hash base: one-call digests, stream progress, coding hooks and the default class.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mox/toolkit.h"
#include "toolkit/cipher_test_util.h"

namespace mox {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// The RIPEMD-128 digests of "abc" and of empty input, written as uppercase hex the way sfHEX
// returns them.
const char* const AbcRmd128 = "C14A12199C66E4BA84636B0F69144C77";
const char* const EmptyRmd128 = "CDF26213A150DC3ECB610F18F6B38B46";

// Records what the toolkit's progress callback reports; restores the callback after.
class ProgressLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Every progress report is stored as a (current, maximum) pair, so the tests can compare
        // the whole call sequence.
        Progress = TProgressEvent([this](TObject*, int64_t cur, int64_t max) { calls.emplace_back(cur, max); });
    }
    // Clearing the global callback keeps the lambda, which captures this fixture, from outliving
    // the test.
    void TearDown() override { Progress = TProgressEvent(); }
    std::vector<std::pair<int64_t, int64_t>> calls;
};

TEST(HashClassMethods, FormatsAndEmptyInput) {
    const THashClass rmd = THash_RipeMD128::Class();
    EXPECT_EQ(rmd->CalcString("abc", nullptr, sfHEX), AbcRmd128);
    // With sfCopy the result is the 16 raw digest bytes, and their hex equals the sfHEX result.
    const AnsiString raw = rmd->CalcString("abc", nullptr, sfCopy);
    EXPECT_EQ(ToHex(raw.data(), raw.size()), AbcRmd128);
    // sfNone gives an empty string even though the digest was computed.
    EXPECT_EQ(rmd->CalcString("abc", nullptr, sfNone), "");
    EXPECT_EQ(rmd->CalcString("abc", nullptr, sfMIME64), "wUoSGZxm5LqEY2sPaRRMdw==");
    EXPECT_EQ(rmd->CalcString("", nullptr, sfHEX), EmptyRmd128);
    // A length of 0 or a negative one hashes nothing, giving the empty-input digest.
    EXPECT_EQ(rmd->CalcBuffer("abc", 0, nullptr, sfHEX), EmptyRmd128);
    EXPECT_EQ(rmd->CalcBuffer("abc", -4, nullptr, sfHEX), EmptyRmd128);
    // The class the method is called on does the digest.
    EXPECT_EQ(THash_RipeMD256::Class()->CalcString("abc", nullptr, sfHEX).substr(0, 8), "AFBD6E22");
}

TEST(HashClassMethods, ClassesWithoutDigestRaiseAndFreeTheirObject) {
    for (THashClass cls : {THash::Class(), TChecksum::Class()}) {
        // The chain has no other holder, so passing it to the call is its only reference.
        TProtection* chain = TProtection::Create();
        try {
            cls->CalcString("abc", chain, sfHEX);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Not implemented 14");
        }
        // The temporary object was freed, and with it the chain nobody else held.
        EXPECT_FALSE(IsObject(chain, TProtection::Class()));
        // These classes can still be created; only asking them for a digest raises.
        Ref<THash> h(cls->Create());
        EXPECT_THROW(h->DigestStr(sfHEX), Exception);
    }
}

TEST(HashClassMethods, ProtectionIsHeldOnlyForTheCall) {
    Ref<TProtection> kept(TProtection::Create());
    EXPECT_EQ(THash_MD4::Class()->CalcString("abc", kept.get(), sfHEX), "A448017AAF21D8525FC10AE87AA6729D");
    // The call takes a reference to the protection and releases it before returning, so the count
    // is back to the caller's one.
    EXPECT_EQ(kept->RefCount(), 1);
    TProtection* loose = TProtection::Create();
    THash_MD4::Class()->CalcString("abc", loose, sfHEX);
    EXPECT_FALSE(IsObject(loose, TProtection::Class()));
}

TEST_F(ProgressLog, CalcStreamReportsEachChunkAndTheEnd) {
    const Bytes data = test::Pattern(10000);
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), int32_t(data.size()));
    stream.SetPosition(5000);
    // A negative size digests the whole stream from its start.
    EXPECT_EQ(THash_RipeMD128::Class()->CalcStream(&stream, -1, nullptr, sfHEX),
              THash_RipeMD128::Class()->CalcBuffer(data.data(), 10000, nullptr, sfHEX));
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {0, 10000}, {4096, 10000}, {8192, 10000}, {10000, 10000}, {0, 0}};
    EXPECT_EQ(calls, expected);
}

TEST_F(ProgressLog, CalcStreamFromThePositionUpToTheEnd) {
    const Bytes data = test::Pattern(300);
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), 300);
    stream.SetPosition(100);
    EXPECT_EQ(THash_MD4::Class()->CalcStream(&stream, 1000, nullptr, sfHEX),
              THash_MD4::Class()->CalcBuffer(data.data() + 100, 200, nullptr, sfHEX));
    // Size 1000 is capped at the 200 bytes left, and the stream ends at its end.
    EXPECT_EQ(stream.GetPosition(), 300);
    calls.clear();
    stream.SetPosition(0);
    EXPECT_EQ(THash_RipeMD128::Class()->CalcStream(&stream, 0, nullptr, sfHEX), EmptyRmd128);
    // Even with nothing to read, the call reports a start of (0, 0) and then the closing (0, 0).
    const std::vector<std::pair<int64_t, int64_t>> twice = {{0, 0}, {0, 0}};
    EXPECT_EQ(calls, twice);
}

// A stream of 4 GiB + 5 bytes that refuses to be read: shows the size CalcStream takes.
class HugeStream : public TStream {
public:
    // Every read fails, so CalcStream can only report its start and its closing before the error
    // escapes.
    int32_t Read(void*, int32_t) override { throw EReadError("not readable"); }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        if (origin == soBeginning) FPos = offset;
        // The end lies at 2^32 + 5, so a size measured with soEnd needs more than 32 bits.
        if (origin == soEnd) FPos = (int64_t(1) << 32) + 5 + offset;
        if (origin == soCurrent) FPos += offset;
        return FPos;
    }
    int64_t FPos = 0;
};

TEST_F(ProgressLog, WholeStreamSizesAre64Bit) {
    HugeStream stream;
    EXPECT_THROW(THash_RipeMD128::Class()->CalcStream(&stream, -1, nullptr, sfHEX), EReadError);
    ASSERT_FALSE(calls.empty());
    // The reported maximum is 4294967301, the full 64-bit size rather than a truncated 32-bit one.
    EXPECT_EQ(calls.front(), std::make_pair(int64_t(0), (int64_t(1) << 32) + 5));
    EXPECT_EQ(calls.back(), std::make_pair(int64_t(0), int64_t(0)));  // reported on failure too
}

TEST(HashClassMethods, CalcFile) {
    const std::string path = ::testing::TempDir() + "mox_hash_calcfile.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("message digest", f);
        std::fclose(f);
    }
    // "message digest" is one of the published RIPEMD-128 inputs; the path goes through
    // Utf8ToUnicode because CalcFile takes a Unicode name.
    EXPECT_EQ(THash_RipeMD128::Class()->CalcFile(Utf8ToUnicode(path), nullptr, sfHEX),
              "9E327B3D6E523062AFC1132D7DF9D1B8");
    std::remove(path.c_str());
    // Once the file is removed, opening it fails with EFOpenError instead of yielding some digest.
    EXPECT_THROW(THash_RipeMD128::Class()->CalcFile(Utf8ToUnicode(path), nullptr, sfHEX), EFOpenError);
}

TEST(HashCoding, CalcDigestsWithoutChangingTheData) {
    Ref<THash> h(THash_RipeMD128::Class()->Create());
    AnsiString data = "abc";
    // paCalc only reads the buffer, and CodeBuffer itself runs Init and Done, so the digest is
    // ready right after.
    h->CodeBuffer(data.data(), 3, paCalc);
    EXPECT_EQ(data, "abc");
    EXPECT_EQ(h->DigestStr(sfHEX), AbcRmd128);
    // CodeString returns the input itself in the format asked for.
    EXPECT_EQ(h->CodeString("abc", paCalc, sfHEX), "616263");
    EXPECT_EQ(h->DigestStr(sfHEX), AbcRmd128);
    // Without paCalc among the actions the pass still starts and ends the digest.
    h->SetActions(paAll & ~PActionBit(paCalc));
    h->CodeBuffer(data.data(), 3, paCalc);
    EXPECT_EQ(h->DigestStr(sfHEX), EmptyRmd128);
}

TEST(HashCoding, EncodeXorsADigestChainAndDecodeUndoesIt) {
    Ref<THash> h(THash_RipeMD128::Class()->Create());
    Bytes zeros(32, 0);
    h->CodeBuffer(zeros.data(), 32, paEncode);
    // The first piece is the digest of the initial chaining words.
    EXPECT_EQ(ToHex(zeros), "9B43DC0C21A28CDB64E787C5727D7153847B1C81E87CD21C59022B1B99B7B887");
    EXPECT_EQ(ToHex(zeros.data(), 16),
              THash_RipeMD128::Class()->CalcBuffer(FromHex("0123456789ABCDEFFEDCBA9876543210").data(), 16,
                                                   nullptr, sfHEX));
    Bytes twenty(20, 0);
    // The second call restarts the chain, so its 20 bytes match the first 20 of the 32-byte run.
    h->CodeBuffer(twenty.data(), 20, paEncode);  // pieces of 16 and 4
    EXPECT_EQ(ToHex(twenty), ToHex(zeros.data(), 20));

    const Bytes plain = test::Pattern(9000);
    Bytes data = plain;
    h->CodeBuffer(data.data(), int32_t(data.size()), paEncode);
    EXPECT_NE(data, plain);
    // paDecode regenerates the same digest chain and XORs it out again, restoring the plain bytes.
    h->CodeBuffer(data.data(), int32_t(data.size()), paDecode);
    EXPECT_EQ(data, plain);
}

TEST(HashCoding, StreamedEncodeEqualsOneCallAcrossChunks) {
    // RIPEMD-256 over 9000 zero bytes: chunks of 4096, 4096 and 808 bytes, pieces of 32 and
    // a last piece of 8. Expected values from an independent model of the digest chain.
    const char* const digest = "3D51038E7E94F4CAC27914F580E417CF";  // RIPEMD-128 of the output
    const char* const acrossChunk = "B60311A8FBF40B4C335F1BC02DD3B21B67139D03048B7C116FE36C0EAF9801BD";
    const char* const tail = "F76BEB89CFEB42C8";
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "stream" : "buffer");
        Ref<THash> h(THash_RipeMD256::Class()->Create());
        Bytes data(9000, 0);
        if (streamed) {
            TMemoryStream s;
            s.WriteBuffer(data.data(), int32_t(data.size()));
            h->CodeStream(&s, nullptr, -1, paEncode);
            std::memcpy(data.data(), s.Memory(), data.size());
        } else {
            h->CodeBuffer(data.data(), int32_t(data.size()), paEncode);
        }
        EXPECT_EQ(THash_RipeMD128::Class()->CalcBuffer(data.data(), int32_t(data.size()), nullptr, sfHEX), digest);
        // The 32 bytes from 4080 to 4112 span the 4096-byte chunk boundary, so stream and buffer
        // must carry the chain across it the same way.
        EXPECT_EQ(ToHex(data.data() + 4080, 32), acrossChunk);
        // 9000 = 281*32 + 8, so the bytes from 8992 are the final 8-byte piece.
        EXPECT_EQ(ToHex(data.data() + 8992, 8), tail);
    }
}

TEST(HashCoding, ScrambleOverwritesWithDigests) {
    Ref<THash> h(THash_MD4::Class()->Create());
    Bytes data = test::Pattern(20);
    // Twenty bytes scramble as a 16-byte piece and then a 4-byte piece; only the first is checked
    // against a known value.
    h->CodeBuffer(data.data(), 20, paScramble);
    // First piece: the digest of the first 16 bytes.
    EXPECT_EQ(ToHex(data.data(), 16), THash_MD4::Class()->CalcBuffer(test::Pattern(16).data(), 16, nullptr, sfHEX));
}

TEST(HashCoding, NoDigestRaisesInsteadOfLooping) {
    for (TPAction action : {paScramble, paEncode, paDecode}) {
        Ref<THash> h(TChecksum::Class()->Create());
        Bytes data(8, 1);
        try {
            h->CodeBuffer(data.data(), 8, action);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Not implemented 14");
        }
        // The buffer is unchanged, so the error is raised before any byte is written.
        EXPECT_EQ(data, Bytes(8, 1));
    }
}

TEST(HashCoding, WipeRaisesBeforeTouchingData) {
    Ref<THash> h(THash_RipeMD128::Class()->Create());
    Bytes data(8, 1);
    try {
        h->CodeBuffer(data.data(), 8, paWipe);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Not implemented 12");
    }
    // paWipe raises with its own message before touching the buffer.
    EXPECT_EQ(data, Bytes(8, 1));
}

TEST(DefaultHash, RipeMD128AtLoadNullSelectsRipeMD256) {
    EXPECT_EQ(DefaultHashClass(), THash_RipeMD128::Class());
    SetDefaultHashClass(THash_MD4::Class());
    EXPECT_EQ(DefaultHashClass(), THash_MD4::Class());
    // Passing null selects RIPEMD-256, not the value the program had at load.
    SetDefaultHashClass(nullptr);
    EXPECT_EQ(DefaultHashClass(), THash_RipeMD256::Class());
    // Restores the default seen at load, so later tests still get RIPEMD-128.
    SetDefaultHashClass(THash_RipeMD128::Class());
}

// A RIPEMD-128 that looks at its digest after the base clean-up ran.
class TPeekHash : public THash_RipeMD128 {
public:
    static const THashClassOf<TPeekHash> Descriptor;
    static inline Bytes LastDigest;

protected:
    friend class THashClassOf<TPeekHash>;
    using THash_RipeMD128::THash_RipeMD128;
    // The base clean-up runs first, so the digest read afterwards shows what it left behind.
    void BeforeDestruction() override {
        THash_RipeMD128::BeforeDestruction();
        const uint8_t* d = static_cast<const uint8_t*>(DigestKey());
        // Copies the 16 digest bytes into a static, because the object is gone once Free returns.
        LastDigest.assign(d, d + 16);
    }
};
constinit const THashClassOf<TPeekHash> TPeekHash::Descriptor{"TPeekHash", &THash_RipeMD128::Descriptor, 16, nullptr};

TEST(HashLifetime, DestroyingAHashZeroesItsDigest) {
    TProtection* chain = TProtection::Create();
    THash* h = TPeekHash::Descriptor.Create(chain);
    h->Init();
    h->Calc("abc", 3);
    h->Done();
    EXPECT_EQ(h->DigestStr(sfHEX), AbcRmd128);
    TProtection::Free(h);
    // The digest was "abc"'s value before Free and all zeros after, so destruction wiped it.
    EXPECT_EQ(TPeekHash::LastDigest, Bytes(16, 0));
    EXPECT_FALSE(IsObject(chain, TProtection::Class()));  // the chain went with it
    THash* plain = THash::Class()->Create();
    // A base hash with no digest can still be freed without raising.
    EXPECT_NO_THROW(TProtection::Free(plain));
}

}  // namespace
}  // namespace mox
