// MD4, RIPEMD-128 and RIPEMD-256 against published vectors, fed whole and in pieces.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "mox/toolkit.h"
#include "toolkit/cipher_test_util.h"

namespace mox {
namespace {

using test::Bytes;
using test::Pattern;

// The published vectors are lowercase, while sfHEX output is uppercase.
std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::string Alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eight copies of "1234567890", the 80-character published input.
const std::string Digits8 = [] {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "1234567890";
    return s;
}();
const std::string Alphabet = "abcdefghijklmnopqrstuvwxyz";
// A 56-character input; with 0x80 and the 8-byte length it cannot fit in one 64-byte block.
const std::string Overlap56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
    const char* name;
    THashClass cls;
    std::string input;
    const char* digest;
};

// RFC 1320 appendix A.5, and the values published with RIPEMD-160 for RIPEMD-128/256.
const Vector PublishedVectors[] = {
    {"md4_empty", THash_MD4::Class(), "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4_a", THash_MD4::Class(), "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4_abc", THash_MD4::Class(), "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4_message", THash_MD4::Class(), "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4_alphabet", THash_MD4::Class(), Alphabet, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4_alnum", THash_MD4::Class(), Alnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4_digits", THash_MD4::Class(), Digits8, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"rmd128_empty", THash_RipeMD128::Class(), "", "cdf26213a150dc3ecb610f18f6b38b46"},
    {"rmd128_a", THash_RipeMD128::Class(), "a", "86be7afa339d0fc7cfc785e72f578d33"},
    {"rmd128_abc", THash_RipeMD128::Class(), "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {"rmd128_message", THash_RipeMD128::Class(), "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
    {"rmd128_alphabet", THash_RipeMD128::Class(), Alphabet, "fd2aa607f71dc8f510714922b371834e"},
    {"rmd128_overlap", THash_RipeMD128::Class(), Overlap56, "a1aa0689d0fafa2ddc22e88b49133a06"},
    {"rmd128_alnum", THash_RipeMD128::Class(), Alnum, "d1e959eb179c911faea4624c60c5c702"},
    {"rmd128_digits", THash_RipeMD128::Class(), Digits8, "3f45ef194732c2dbb2c4a2c769795fa3"},
    {"rmd256_empty", THash_RipeMD256::Class(), "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"rmd256_a", THash_RipeMD256::Class(), "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"rmd256_abc", THash_RipeMD256::Class(), "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"rmd256_message", THash_RipeMD256::Class(), "message digest",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"rmd256_alphabet", THash_RipeMD256::Class(), Alphabet,
     "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"rmd256_overlap", THash_RipeMD256::Class(), Overlap56,
     "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
    {"rmd256_alnum", THash_RipeMD256::Class(), Alnum, "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {"rmd256_digits", THash_RipeMD256::Class(), Digits8,
     "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
    // Around the padding boundaries, from OpenSSL's MD4 over bytes i mod 251.
    {"md4_55", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(55).data()), 55),
     "cc8a7f2bd608e3eeecb7f121d13bea55"},
    {"md4_56", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(56).data()), 56),
     "b8e94b6408bbfa6ec9805bf21bc05cbd"},
    {"md4_63", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(63).data()), 63),
     "54ba4472fcd03e99cf28f90eed9f2ae0"},
    {"md4_64", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(64).data()), 64),
     "2de6578f0e7898fa17acd84b79685d3a"},
    {"md4_119", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(119).data()), 119),
     "9c1067170940ce8f8e4745d362675fab"},
    {"md4_120", THash_MD4::Class(), std::string(reinterpret_cast<const char*>(Pattern(120).data()), 120),
     "c5bb35660e3d0a286a96ea3aa4922b3c"},
};

// Runs once per PublishedVectors row, and each run is named after the row's name field.
class PublishedDigest : public ::testing::TestWithParam<Vector> {};

TEST_P(PublishedDigest, OneCallAndByteByByte) {
    const Vector& v = GetParam();
    EXPECT_EQ(v.cls->CalcString(v.input, nullptr, sfHEX), Upper(v.digest));

    Ref<THash> h(v.cls->Create());
    h->Init();
    // Feeding one byte per call exercises the buffering of partial blocks on every byte.
    for (char c : v.input) h->Calc(&c, 1);
    h->Done();
    EXPECT_EQ(h->DigestStr(sfHEX), Upper(v.digest));
}

INSTANTIATE_TEST_SUITE_P(Vectors, PublishedDigest, ::testing::ValuesIn(PublishedVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Digest, OneMillionA) {
    const std::string million(1000000, 'a');
    struct Case {
        THashClass cls;
        const char* digest;
    } cases[] = {
        {THash_MD4::Class(), "bbce80cc6bb65e5c6745e30d4eeca9a4"},  // OpenSSL's MD4
        {THash_RipeMD128::Class(), "4a7f5723f954eba1216c9d8f6320431f"},
        {THash_RipeMD256::Class(), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls->ClassName());
        EXPECT_EQ(c.cls->CalcString(million, nullptr, sfHEX), Upper(c.digest));
        // Pieces of 997 bytes start inside blocks and cross them.
        Ref<THash> h(c.cls->Create());
        h->Init();
        for (size_t off = 0; off < million.size(); off += 997)
            h->Calc(million.data() + off, int32_t(std::min<size_t>(997, million.size() - off)));
        h->Done();
        EXPECT_EQ(h->DigestStr(sfHEX), Upper(c.digest));
    }
}

TEST(Digest, EverySplitOf200BytesEqualsOneCall) {
    const Bytes data = Pattern(200);
    // MD4's one-call value is OpenSSL's; the RIPEMD ones are the library's own one call.
    ASSERT_EQ(THash_MD4::Class()->CalcBuffer(data.data(), 200, nullptr, sfHEX),
              Upper("f1a97b5ff191d1fe9e570c529abf13b3"));
    for (THashClass cls : {THash_MD4::Class(), THash_RipeMD128::Class(), THash_RipeMD256::Class()}) {
        SCOPED_TRACE(cls->ClassName());
        const AnsiString whole = cls->CalcBuffer(data.data(), 200, nullptr, sfHEX);
        Ref<THash> h(cls->Create());
        // a covers every first cut and b steps by 7 from a; the pieces include zero-length ones
        // and cuts inside and across 64-byte blocks.
        for (int a = 0; a <= 200; ++a) {
            for (int b = a; b <= 200; b += 7) {
                // The same object is reused, so each Init has to clear all state left by the
                // previous split.
                h->Init();
                h->Calc(data.data(), a);
                h->Calc(data.data() + a, b - a);
                h->Calc(data.data() + b, 200 - b);
                h->Done();
                ASSERT_EQ(h->DigestStr(sfHEX), whole) << "split at " << a << " and " << b;
            }
        }
    }
}

TEST(Digest, CountsOfZeroOrLessAddNothing) {
    Ref<THash> h(THash_RipeMD128::Class()->Create());
    h->Init();
    h->Calc("xyz", 0);
    // Negative counts are ignored just like zero, so the result equals the digest of "abc" alone.
    h->Calc("xyz", -3);
    h->Calc("abc", 3);
    h->Calc("xyz", -1);
    h->Done();
    EXPECT_EQ(h->DigestStr(sfHEX), "C14A12199C66E4BA84636B0F69144C77");
}

TEST(Digest, CalcAfterDoneContinuesFromTheDigest) {
    // The second Done compresses, from the first digest, one block of three zero bytes,
    // abc, 0x80 and the bit length 48.
    Ref<THash> h(THash_RipeMD128::Class()->Create());
    h->Init();
    h->Calc("abc", 3);
    h->Done();
    // After Done, Calc continues from the finished digest rather than from a fresh start.
    h->Calc("abc", 3);
    h->Done();
    EXPECT_EQ(h->DigestStr(sfHEX), "B41DDF7F56FFC71E4B9C222A951B2698");
    // Init discards the chained state, so the digest returns to the plain "abc" value.
    h->Init();  // starts afresh
    h->Calc("abc", 3);
    h->Done();
    EXPECT_EQ(h->DigestStr(sfHEX), "C14A12199C66E4BA84636B0F69144C77");
}

TEST(Digest, SizesAndTheDigestInTheObject) {
    EXPECT_EQ(THash_MD4::Class()->DigestKeySize(), 16);
    EXPECT_EQ(THash_RipeMD128::Class()->DigestKeySize(), 16);
    EXPECT_EQ(THash_RipeMD256::Class()->DigestKeySize(), 32);
    EXPECT_EQ(THash::Class()->DigestKeySize(), 0);
    EXPECT_EQ(TChecksum::Class()->DigestKeySize(), 0);

    Ref<THash> h(THash_RipeMD256::Class()->Create());
    h->Init();
    h->Calc("abc", 3);
    h->Done();
    // DigestKey exposes the raw digest in the object, and its 32 bytes in hex equal the sfHEX
    // result.
    EXPECT_EQ(test::ToHex(h->DigestKey(), 32), h->DigestStr(sfHEX));
    EXPECT_EQ(h->DigestStr(sfCopy).size(), 32u);
    EXPECT_EQ(h->DigestStr(sfNone), "");
}

TEST(Digest, TestVectorTexts) {
    struct Case {
        THashClass cls;
        const char* text;
    } cases[] = {
        {THash::Class(), "Not implemented 14"},
        {TChecksum::Class(), "Not implemented 14"},
        {THash_MD4::Class(), "THash_MD4.TestVector not implemented 28"},
        {THash_RipeMD128::Class(), "THash_RipeMD128.TestVector not implemented 30"},
        {THash_RipeMD256::Class(), "THash_RipeMD256.TestVector not implemented 31"},
    };
    for (const Case& c : cases) {
        try {
            // Each class raises with its own text, and for the concrete hashes that text names the
            // class.
            c.cls->TestVector();
            ADD_FAILURE() << c.cls->ClassName();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
        try {
            // SelfTest raises the same "Not implemented 14" text for all five classes, whatever
            // TestVector says.
            c.cls->SelfTest();
            ADD_FAILURE() << c.cls->ClassName();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Not implemented 14");
        }
    }
}

}  // namespace
}  // namespace mox
