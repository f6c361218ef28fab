// The cipher base: password keying, the default initial vector, wipe, keying errors,
// hash class, coding hooks and creation through the class.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mox/toolkit.h"
#include "toolkit/cipher_test_util.h"

namespace mox {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

const Bytes DigestAbc = FromHex("C14A12199C66E4BA84636B0F69144C77");  // RIPEMD-128("abc")
const std::string WipedBlock = ToHex(Bytes(16, VectorWipeByte));

TEST(CipherKeying, VectorWipeByteIsPinned) {
    // Every container written with a password depends on it.
    EXPECT_EQ(VectorWipeByte, 0xFF);
    // Default initial vector for "abc": AES-128 under RIPEMD-128("abc") of sixteen 0xFF
    // bytes, as computed by an independent AES.
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc"));
    EXPECT_EQ(ToHex(c->Vector(), 16), "867C0E36BBBB8ED83E30096484543997");
}

TEST(CipherKeying, PasswordKeysThroughTheDefaultHash) {
    Ref<TCipher_Rijndael> byPassword(TCipher_Rijndael::Create("abc"));
    Ref<TCipher_Rijndael> byKey(TCipher_Rijndael::Create());
    byKey->Init(DigestAbc.data(), 16, nullptr);
    EXPECT_EQ(ToHex(byPassword->Vector(), 16), ToHex(byKey->Vector(), 16));
    EXPECT_EQ(ToHex(byPassword->Feedback(), 16), ToHex(byPassword->Vector(), 16));
    EXPECT_TRUE(byPassword->Initialized());
    EXPECT_TRUE(byPassword->HasHashKey());
    EXPECT_FALSE(byKey->HasHashKey());
    EXPECT_EQ(byPassword->Mode(), cmCTS);
    EXPECT_EQ(byPassword->Rounds(), 10);
    EXPECT_EQ(byPassword->HashClass(), THash_RipeMD128::Class());
    // The hash keeps the scrubbed digest E(D ^ IV), not the key.
    EXPECT_EQ(ToHex(byPassword->Hash()->DigestKey(), 16), "215AFAF21386A868F11FEF1DB6A408D9");
}

TEST(CipherKeying, TheContainersRoad) {
    // Create with the password, code 40 bytes in place in cmCTS, free; values from an
    // independent model (RIPEMD-128 key, AES-128, IV = E(16 x 0xFF)).
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    {
        Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc"));
        c->EncodeBuffer(data.data(), data.data(), 40);
        EXPECT_EQ(ToHex(c->Feedback(), 16), "E88B370186E6845522E6031C11F4E37A");
    }
    EXPECT_EQ(ToHex(data),
              "F496B3B1FD082A87563D8F001F19E535BB3542506C44E36DC90CBBDACAC0FF7E0175EAF58834E540");
    Ref<TCipher_Rijndael> d(TCipher_Rijndael::Create("abc"));
    d->DecodeBuffer(data.data(), data.data(), 40);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], uint8_t(i));
}

TEST(CipherKeying, PasswordBytesAreTakenWhole) {
    // A NUL is a password byte like any other.
    const AnsiString withNul("ab\0c", 4);
    Ref<TCipher_Rijndael> a(TCipher_Rijndael::Create(withNul));
    Ref<TCipher_Rijndael> b(TCipher_Rijndael::Create("ab"));
    EXPECT_NE(ToHex(a->Vector(), 16), ToHex(b->Vector(), 16));
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    const AnsiString digest = THash_RipeMD128::Class()->CalcString(withNul, nullptr, sfCopy);
    c->Init(digest.data(), 16, nullptr);
    EXPECT_EQ(ToHex(a->Vector(), 16), ToHex(c->Vector(), 16));
}

TEST(CipherKeying, HashClassDecidesTheKey) {
    const AnsiString pw = "password";
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    c->SetHashClass(THash_RipeMD256::Class());
    c->InitKey(pw);
    EXPECT_EQ(c->Rounds(), 14);
    Ref<TCipher_Rijndael> k(TCipher_Rijndael::Create());
    const AnsiString d = THash_RipeMD256::Class()->CalcString(pw, nullptr, sfCopy);
    k->Init(d.data(), 32, nullptr);
    EXPECT_EQ(ToHex(c->Vector(), 16), ToHex(k->Vector(), 16));

    // The default at creation time is what a new cipher copies.
    SetDefaultHashClass(THash_MD4::Class());
    Ref<TCipher_Rijndael> md4(TCipher_Rijndael::Create(pw));
    SetDefaultHashClass(THash_RipeMD128::Class());
    EXPECT_EQ(md4->HashClass(), THash_MD4::Class());
    const AnsiString d4 = THash_MD4::Class()->CalcString(pw, nullptr, sfCopy);
    k->Init(d4.data(), 16, nullptr);
    EXPECT_EQ(ToHex(md4->Vector(), 16), ToHex(k->Vector(), 16));
}

// Restores the default hash class however a test ends.
struct DefaultHashScope {
    explicit DefaultHashScope(THashClass cls) { SetDefaultHashClass(cls); }
    ~DefaultHashScope() { SetDefaultHashClass(THash_RipeMD128::Class()); }
};

TEST(CipherKeying, ContainersRoadUnderEachDefaultHash) {
    // "password" keyed through each digest class as a new cipher's default, then 40 bytes
    // coded in cmCTS. Independent model: RIPEMD/MD4 from their published definitions,
    // AES from FIPS-197 with the library's own step for 32-byte keys, IV = E(16 x 0xFF).
    struct Case {
        THashClass cls;
        int32_t rounds;
        const char* vector;
        const char* coded;
        const char* feedback;
    } cases[] = {
        {THash_MD4::Class(), 10, "8F0CCC48198A8009BC5AA7E413DEE6DF",
         "EFD99D28E67EEF731B4F567D5F264BD72E469A211535F64FB577463942FD0481888CB4E93DB3DAC4",
         "E63E5D8BF35765D6300E01AC5E448CC6"},
        {THash_RipeMD128::Class(), 10, "E8CB5331D01F1DA40A2D8C3A4EA49E9C",
         "71FACD9DDAC58C5D93D433A1B2C54369D35C26FC0243D4AED3AC9883C71C506811874A3432712E41",
         "7BCBD0471ECD4D31D16643791D8BC62D"},
        // A 32-byte digest: 14 rounds over the library's own schedule.
        {THash_RipeMD256::Class(), 14, "19AAE6AE9D9A9DB65A45EC3E857D2B11",
         "8F2AD3FF21DA8CEF528E94AC50132C9A5B2809779C88C7EC4DA7E2A7BCD8F06B22DF6ED1F83B4357",
         "CF5670D4FCD6B3C5B364B67E054F4846"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls->ClassName());
        Ref<TCipher_Rijndael> e;
        {
            DefaultHashScope scope(c.cls);
            e = Ref<TCipher_Rijndael>(TCipher_Rijndael::Create("password"));
        }
        EXPECT_EQ(e->Rounds(), c.rounds);
        EXPECT_EQ(ToHex(e->Vector(), 16), c.vector);
        EXPECT_EQ(ToHex(e->Feedback(), 16), c.vector);
        Bytes data = test::Pattern(40);
        e->EncodeBuffer(data.data(), data.data(), 40);
        EXPECT_EQ(ToHex(data), c.coded);
        EXPECT_EQ(ToHex(e->Feedback(), 16), c.feedback);
    }
}

TEST(CipherKeying, DigestScrubRunsInTheCurrentMode) {
    // InitKey encrypts the hash's copy of the digest in the cipher's mode, then returns the
    // feedback to the vector. The MAC modes write nothing, so there the digest stays.
    // Values from the independent model; RIPEMD-128("secret") = 9664CD2F...FA7D.
    const char* const digest = "9664CD2FFF28A0DB6BAE5A0D0293FA7D";
    const char* const vector = "43F285255877D00433A23FFD96882CCE";
    struct Case {
        TCipherMode mode;
        const char* scrubbed;
    } cases[] = {
        {cmCTS, "B04C0F213F58333E3022AA6C8BF1A2A2"},  {cmCBC, "B04C0F213F58333E3022AA6C8BF1A2A2"},
        {cmCFB, "DB9B18579678F3166F53BDE1BC54CC47"},  {cmOFB, "DB4F1415A2892C597B1E4A7C70EC895D"},
        {cmECB, "AFD77D71D21D43BC2B8A1ED4F716DDAA"},  {cmCTSMAC, digest},
        {cmCBCMAC, digest},                           {cmCFBMAC, digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        Ref<TCipher_Rijndael> e(TCipher_Rijndael::Create());
        e->SetMode(c.mode);
        e->InitKey("secret");
        EXPECT_EQ(ToHex(e->Hash()->DigestKey(), 16), c.scrubbed);
        EXPECT_EQ(ToHex(e->Vector(), 16), vector);
        EXPECT_EQ(ToHex(e->Feedback(), 16), vector);
        EXPECT_TRUE(e->HasHashKey());
    }
}

// A 20-byte digest: not a whole number of Rijndael blocks.
class THash_Short : public THash_RipeMD256 {
public:
    static const THashClassOf<THash_Short> Descriptor;

protected:
    friend class THashClassOf<THash_Short>;
    using THash_RipeMD256::THash_RipeMD256;
};
constinit const THashClassOf<THash_Short> THash_Short::Descriptor{"THash_Short", &THash_RipeMD256::Descriptor, 20,
                                                                  nullptr};

TEST(CipherKeying, KeyingInEcbModeWithAnOddDigestSize) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    c->SetMode(cmECB);
    c->SetHashClass(&THash_Short::Descriptor);
    c->InitKey("pw");  // the scrub cannot code the 4-byte tail in cmECB; it is zeroed
    EXPECT_TRUE(c->HasHashKey());
    EXPECT_EQ(c->Rounds(), 12);
    EXPECT_EQ(ToHex(static_cast<uint8_t*>(c->Hash()->DigestKey()) + 16, 4), "00000000");
}

TEST(CipherKeying, SetHashClassKeepsOrReplacesTheHashObject) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("x"));
    THash* h = c->Hash();
    c->SetHashClass(THash_RipeMD128::Class());
    EXPECT_EQ(c->Hash(), h);
    c->SetHashClass(THash_MD4::Class());
    EXPECT_FALSE(IsObject(h, THash::Class()));  // released: the cipher held the only count
    EXPECT_EQ(c->Hash()->ClassType(), THash_MD4::Class());
    c->SetHashClass(nullptr);
    EXPECT_EQ(c->HashClass(), DefaultHashClass());
}

TEST(CipherKeying, UnkeyedStateAndWipe) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    EXPECT_FALSE(c->Initialized());
    EXPECT_FALSE(c->HasHashKey());
    EXPECT_EQ(ToHex(c->Vector(), 16), WipedBlock);
    EXPECT_EQ(ToHex(c->Feedback(), 16), WipedBlock);
    EXPECT_EQ(c->KeySize(), 32);
    EXPECT_EQ(c->BufSize(), 16);

    c->InitKey("abc");
    ASSERT_TRUE(c->Initialized());
    c->Protect();
    EXPECT_FALSE(c->Initialized());
    EXPECT_FALSE(c->HasHashKey());
    EXPECT_EQ(ToHex(c->Vector(), 16), WipedBlock);
    EXPECT_EQ(ToHex(c->Feedback(), 16), WipedBlock);
}

TEST(CipherKeying, DoneReturnsTheFeedbackToTheVector) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc"));
    const std::string iv = ToHex(c->Vector(), 16);
    c->Done();
    EXPECT_EQ(ToHex(c->Feedback(), 16), iv);
    Bytes data = test::Pattern(20);
    c->EncodeBuffer(data.data(), data.data(), 20);
    EXPECT_NE(ToHex(c->Feedback(), 16), iv);
    c->Done();
    EXPECT_EQ(ToHex(c->Feedback(), 16), iv);
}

TEST(CipherKeying, NegativeKeySizeIsTheEmptyKey) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    c->Init("ignored", -5, nullptr);
    c->SetMode(cmECB);
    Bytes block(16, 0);
    c->EncodeBuffer(block.data(), block.data(), 16);
    EXPECT_EQ(ToHex(block), "66E94BD4EF8A2C3B884CFA59CA342B2E");
}

TEST(CipherKeying, CreatingTheBaseClassWithAPasswordFailsCleanly) {
    // TCipher keys nothing, so scrubbing the digest finds it uninitialised.
    try {
        TCipher::Class()->Create("x");
        ADD_FAILURE();
    } catch (const ECipherException& e) {
        EXPECT_EQ(e.ErrorCode, ceNotInitialized);
        EXPECT_EQ(e.Message(), "TCipher is not initialized call Init() or InitKey() before.");
    }
    Ref<TCipher> plain(TCipher::Class()->Create());
    EXPECT_EQ(plain->BufSize(), 0);
    EXPECT_EQ(plain->ClassType(), TCipher::Class());
}

TEST(CipherKeying, SelfTestRaisesAndRestoresTheKeySizeCheck) {
    for (bool check : {false, true}) {
        CheckCipherKeySize = check;
        try {
            TCipher_Rijndael::Class()->SelfTest();
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Not implemented 14");
        }
        EXPECT_EQ(CheckCipherKeySize.load(), check);
    }
    CheckCipherKeySize = false;
}

TEST(CipherCoding, EncodeStartsAfreshCalcCarriesOn) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc"));
    Bytes a = test::Pattern(40), b = test::Pattern(40);
    c->CodeBuffer(a.data(), 40, paEncode);
    c->CodeBuffer(b.data(), 40, paEncode);
    EXPECT_EQ(a, b);
    c->CodeBuffer(a.data(), 40, paDecode);
    EXPECT_EQ(a, test::Pattern(40));

    c->SetMode(cmCBCMAC);
    c->CodeBuffer(a.data(), 32, paCalc);
    const std::string first = ToHex(c->Feedback(), 16);
    c->CodeBuffer(a.data(), 32, paCalc);
    // The second pass continued from the first: it equals one pass over both.
    Ref<TCipher_Rijndael> one(TCipher_Rijndael::Create("abc"));
    one->SetMode(cmCBCMAC);
    Bytes twice(a.begin(), a.begin() + 32);
    twice.insert(twice.end(), a.begin(), a.begin() + 32);
    one->EncodeBuffer(twice.data(), twice.data(), 64);
    EXPECT_EQ(ToHex(c->Feedback(), 16), ToHex(one->Feedback(), 16));
    EXPECT_NE(ToHex(c->Feedback(), 16), first);
}

TEST(CipherCoding, WipeAndUnkeyedRaiseBeforeCoding) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc"));
    Bytes data = test::Pattern(16);
    try {
        c->CodeBuffer(data.data(), 16, paWipe);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Not implemented 12");
    }
    EXPECT_EQ(data, test::Pattern(16));
    Ref<TCipher_Rijndael> unkeyed(TCipher_Rijndael::Create());
    EXPECT_THROW(unkeyed->CodeBuffer(data.data(), 16, paEncode), ECipherException);
    EXPECT_EQ(data, test::Pattern(16));
}

TEST(CipherCoding, ChainedProtectionCodesFirstOnEncodeLastOnDecode) {
    // A chained hash XORs its digest chain: the cipher's output must decode back only
    // when the order is reversed on the way back.
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("abc", THash_RipeMD128::Class()->Create()));
    const AnsiString coded = c->CodeString("attack at dawn", paEncode, sfHEX);
    EXPECT_EQ(c->CodeString(coded, paDecode, sfHEX), "attack at dawn");
}

TEST(CipherCoding, ChainOrderGivesTheModelsBytes) {
    // A round trip cannot tell a reversed order; the bytes can. Bytes 0..39 through a cipher
    // keyed with "abc" that chains a RIPEMD-128 hash: encoding runs the hash first, decoding
    // the cipher first. Values from the independent model.
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    struct Case {
        TPAction action;
        const char* coded;
    } cases[] = {
        {paEncode, "D899C22ACFC4A23038321AC9A08FBA36F47B84021FF3B47D58DFB256FD3D9072FBA202E56C383FC2"},
        {paDecode, "EFDA50A7E9537703824C8E8FF267C2A976FAE0900A40A39AAF1216BBB845C5A6E70C2FA7FC9D4AC5"},
        {paScramble, "5CEF41F1F74F133FDACF82A65E1B4B7905331EC646E5960BBD9D229BABE4F406CC5DC8D186B3EC3F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.action));
        Ref<TCipher_Rijndael> cipher(TCipher_Rijndael::Create("abc", THash_RipeMD128::Class()->Create()));
        Bytes b = data;
        cipher->CodeBuffer(b.data(), int32_t(b.size()), c.action);
        EXPECT_EQ(ToHex(b), c.coded);
    }
    // A hash chaining the cipher: the cipher codes first, also for paCalc, where it encrypts
    // the chunk in place and the hash digests what it wrote.
    Ref<THash> hash(THash_RipeMD128::Class()->Create(TCipher_Rijndael::Create("abc")));
    Bytes b = data;
    hash->CodeBuffer(b.data(), int32_t(b.size()), paCalc);
    EXPECT_EQ(ToHex(b), "F496B3B1FD082A87563D8F001F19E535BB3542506C44E36DC90CBBDACAC0FF7E0175EAF58834E540");
    EXPECT_EQ(hash->DigestStr(sfHEX), "FCFBE022FC931118A614BDC9EB51236B");
}

TEST(CipherClass, CreateBuildsTheConcreteClassAndHoldsTheChain) {
    TProtection* chain = TProtection::Create();
    TCipher* c = TCipher_Rijndael::Class()->Create("pw", chain);
    EXPECT_EQ(c->ClassType(), TCipher_Rijndael::Class());
    EXPECT_TRUE(IsObject(c, TCipher::Class()));
    EXPECT_EQ(chain->RefCount(), 1);
    EXPECT_EQ(c->BufSize(), 16);
    TProtection::Free(c);
    EXPECT_FALSE(IsObject(chain, TProtection::Class()));
}

TEST(CipherThreads, CiphersCodeInSeveralThreadsAtOnce) {
    // As the containers do: one cipher per call, created from the password, in each thread.
    Bytes expected = test::Pattern(1000);
    {
        Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("shared password"));
        c->EncodeBuffer(expected.data(), expected.data(), 1000);
    }
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Bytes data = test::Pattern(1000);
                Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create("shared password"));
                c->EncodeBuffer(data.data(), data.data(), 1000);
                good[size_t(t)] += data == expected;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 50));
}

}  // namespace
}  // namespace mox
