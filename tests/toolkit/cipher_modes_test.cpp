// The eight modes of EncodeBuffer/DecodeBuffer over TCipher_Rijndael.
//
// Standard values are SP 800-38A's. The library's own modes (cmCTS, cmOFB, the tails, the
// MAC modes) are checked against values computed by an independent model of the mode
// steps over a standard AES, and by round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox/toolkit.h"
#include "toolkit/cipher_test_util.h"

namespace mox {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// KeyA, IvA and PlainA are the AES-128 key, IV and four-block plaintext of the SP 800-38A rows.
// Rows may code only a prefix of PlainA, as their length field sets: cfb8_38a takes 18 bytes and
// cts_5 takes 5.
const Bytes KeyA = FromHex("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes IvA = FromHex("000102030405060708090A0B0C0D0E0F");
const Bytes PlainA = FromHex(
    "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EF F69F2445DF4F9B17AD2B417BE66C3710");

// KeyB, IvB and PlainB feed the 33-byte rows. 33 is two whole 16-byte blocks plus a one-byte tail,
// so every chaining mode has to deal with a tail.
const Bytes KeyB = FromHex("000102030405060708090A0B0C0D0E0F");
const Bytes IvB = FromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
// PlainB holds the bytes 0, 1, ..., 32. An immediately invoked lambda builds it so that the vector
// can stay const.
const Bytes PlainB = [] {
    Bytes b(33);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
    return b;
}();

// Each call creates a fresh cipher, keys it with Init(key, size, iv) and only then selects the
// mode. The tests call it once per direction so that encoder and decoder both start from the IV
// and do not share a feedback register that an earlier call has already moved.
Ref<TCipher_Rijndael> Keyed(const Bytes& key, const Bytes& iv, TCipherMode mode) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    c->Init(key.data(), int32_t(key.size()), iv.data());
    c->SetMode(mode);
    return c;
}

// One row of the table. key, iv and plain point at the globals above. length picks how many
// leading plaintext bytes are coded, and cipher is the expected hex of exactly that many output
// bytes.
struct ModeVector {
    const char* name;
    const Bytes* key;
    const Bytes* iv;
    const Bytes* plain;
    size_t length;
    TCipherMode mode;
    const char* cipher;    // expected output
    // When set, it holds 32 hex digits, because the test prints 16 bytes of Feedback() through
    // ToHex.
    const char* feedback;  // expected F afterwards, or nullptr
};

// length must not exceed the size of *plain, because the test slices plain from begin() + length.
// Each cipher string is therefore 2 * length hex digits; for example, cts_5 expects 10.
const ModeVector ModeVectors[] = {
    // SP 800-38A F.1.1, F.2.1, F.3.7 (AES-128, IV given to Init).
    {"ecb_38a", &KeyA, &IvA, &PlainA, 64, cmECB,
     "3AD77BB40D7A3660A89ECAF32466EF97F5D3D58503B9699DE785895A96FDBAAF"
     "43B1CD7F598ECE23881B00E3ED0306887B0C785E27E8AD3F8223207104725DD4",
     nullptr},
    {"cbc_38a", &KeyA, &IvA, &PlainA, 64, cmCBC,
     "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2"
     "73BED6B8E3C1743B7116E69E222295163FF1CAA1681FAC09120ECA307586E1A7",
     "3FF1CAA1681FAC09120ECA307586E1A7"},
    {"cfb8_38a", &KeyA, &IvA, &PlainA, 18, cmCFB, "3B79424C9C0DD436BACE9E0ED4586A4F32B9", nullptr},
    // The library's own chaining and tails (independent model).
    {"cts_64", &KeyA, &IvA, &PlainA, 64, cmCTS,
     "7649ABAC8119B246CEE98E9B12E9197D1CF678363455F7C6AFF30B0A4F049418"
     "7D62480387BD60D186EC85025073C14BA735F615FA5292367ACE0032490A3AD5",
     "B0E96F8FCCA6B16095310AAA489978F4"},
    {"cts_40", &KeyA, &IvA, &PlainA, 40, cmCTS,
     "7649ABAC8119B246CEE98E9B12E9197D1CF678363455F7C6AFF30B0A4F049418DBDEB5801A3901E4",
     "81A8785F082CA6725FE28D26A70E13F0"},
    {"cbc_40", &KeyA, &IvA, &PlainA, 40, cmCBC,
     "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B271016FE31A6390CA",
     "114FB83EE94D6D35875EE64FFB446583"},
    {"cts_5", &KeyA, &IvA, &PlainA, 5, cmCTS, "3B3FD92EB7", "50FF65CF9D6834B1D2003DE297A2E26F"},
    {"ofb_18", &KeyA, &IvA, &PlainA, 18, cmOFB, "3B95B11C62C9B759F605BBCE1812C67C7A3A",
     "0FFE4C8928CF1F38C5DF6B81D156D417"},
    {"cts_33", &KeyB, &IvB, &PlainB, 33, cmCTS,
     "753D5EACF88ED4C2C30496112E5F2221E892DEA3ECAF6291F12F6E11ADA8895DBA", "F7EB7E5E64F43426F48B134B3DD1E4D2"},
    {"cbc_33", &KeyB, &IvB, &PlainB, 33, cmCBC,
     "753D5EACF88ED4C2C30496112E5F2221380449120C43E61D91C66CAE5065CDAD2D", "356877294CFE43628AB4F8B08B51988B"},
    {"cfb_33", &KeyB, &IvB, &PlainB, 33, cmCFB,
     "66BE3F88185DD602BD7B930DDDEB177D323676716216399D07E095F191C4BA724B", "3676716216399D07E095F191C4BA724B"},
    {"ofb_33", &KeyB, &IvB, &PlainB, 33, cmOFB,
     "66BEE6732CCDB11E939ADE5F675C7991417011F16D59862703C2BF08513986EAD9", "6103E2794C90301BDBA5134D2498F5F9"},
};

// A stateless value-parameterised fixture. Each ModeVectors row becomes one test, named after its
// name field by the lambda at the instantiation.
class ModeVectorTest : public ::testing::TestWithParam<ModeVector> {};

TEST_P(ModeVectorTest, EncodesAndDecodesInPlaceAndBetweenBuffers) {
    const ModeVector& v = GetParam();
    const Bytes plain(v.plain->begin(), v.plain->begin() + ptrdiff_t(v.length));
    const int32_t n = int32_t(v.length);
    // The first pass writes the output over the source and the second writes into a separate
    // buffer. The 0xEE fill of dst makes any output byte left unwritten show up in the comparison.
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "between buffers");
        Ref<TCipher_Rijndael> c = Keyed(*v.key, *v.iv, v.mode);
        Bytes src = plain, dst(plain.size(), 0xEE);
        Bytes& out = inPlace ? src : dst;
        c->EncodeBuffer(src.data(), out.data(), n);
        EXPECT_EQ(ToHex(out), v.cipher);
        if (v.feedback) EXPECT_EQ(ToHex(c->Feedback(), 16), v.feedback);
        // Coding between buffers must leave the source bytes unchanged.
        if (!inPlace) EXPECT_EQ(src, plain);

        // A second, separately keyed cipher does the decoding, because c's feedback has already
        // moved past the IV.
        Ref<TCipher_Rijndael> d = Keyed(*v.key, *v.iv, v.mode);
        Bytes back(plain.size(), 0xEE);
        // In place, decoding overwrites the ciphertext held in out, which is src. Between buffers,
        // the result goes to back and out keeps the ciphertext.
        Bytes& res = inPlace ? out : back;
        d->DecodeBuffer(out.data(), res.data(), n);
        EXPECT_EQ(res, plain);
        // The decoder must end with the same feedback as the encoder.
        if (v.feedback) EXPECT_EQ(ToHex(d->Feedback(), 16), v.feedback);
    }
}

// The generator turns each row's name into the test suffix, so a failing row reports as
// Vectors/ModeVectorTest.EncodesAndDecodesInPlaceAndBetweenBuffers/cts_33.
INSTANTIATE_TEST_SUITE_P(Vectors, ModeVectorTest, ::testing::ValuesIn(ModeVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CipherModes, RoundTripsOfEveryLength) {
    for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB}) {
        // The lengths sit around the 16-byte block size. 0, 1 and 15 are below one block and 16 is
        // exact. 17, 33 and 129 end in a one-byte tail, and 300 = 18 * 16 + 12 ends in a 12-byte
        // tail.
        for (int32_t n : {0, 1, 15, 16, 17, 33, 128, 129, 300}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", " << n << " bytes");
            const Bytes plain = test::Pattern(size_t(n));
            Ref<TCipher_Rijndael> e = Keyed(KeyB, IvB, mode);
            Ref<TCipher_Rijndael> d = Keyed(KeyB, IvB, mode);
            Bytes a = plain, b(plain.size());
            e->EncodeBuffer(a.data(), a.data(), n);
            d->DecodeBuffer(a.data(), b.data(), n);
            EXPECT_EQ(b, plain);
            // Besides getting the data back, encoder and decoder must finish with equal feedback
            // at every length.
            EXPECT_EQ(ToHex(e->Feedback(), 16), ToHex(d->Feedback(), 16));
        }
    }
}

// Splitting the input across several EncodeBuffer calls is compared with a single call. For cmCTS
// and cmCBC, splits on 16-byte boundaries must match. A cmCTS split after 10 bytes leaves a
// partial block at the end of the first call, and its result must differ.
TEST(CipherModes, WholeBlockSplitsEqualOneCall) {
    const Bytes plain = test::Pattern(48);
    auto code = [&](TCipherMode mode, std::vector<int32_t> parts) {
        Ref<TCipher_Rijndael> c = Keyed(KeyA, IvA, mode);
        Bytes data = plain;
        int32_t off = 0;
        for (int32_t p : parts) {
            c->EncodeBuffer(data.data() + off, data.data() + off, p);
            off += p;
        }
        // The coded data and the 16 bytes of final feedback are joined into one string, so one
        // comparison checks both.
        return ToHex(data) + ToHex(c->Feedback(), 16);
    };
    EXPECT_EQ(code(cmCTS, {16, 32}), code(cmCTS, {48}));
    EXPECT_NE(code(cmCTS, {10, 38}), code(cmCTS, {48}));
    EXPECT_EQ(code(cmCBC, {32, 16}), code(cmCBC, {48}));
    // The byte modes take any split.
    for (TCipherMode mode : {cmCFB, cmOFB, cmCFBMAC}) EXPECT_EQ(code(mode, {7, 1, 40}), code(mode, {48}));
}

// ECB round-trips 32 bytes, which is two whole blocks. 20 bytes, one block plus 4, makes both
// EncodeBuffer and DecodeBuffer throw ceIncompleteBlock, with a message that names the class.
TEST(CipherModes, EcbCodesWholeBlocksOnly) {
    Ref<TCipher_Rijndael> c = Keyed(KeyA, IvA, cmECB);
    Bytes data = test::Pattern(32);
    c->EncodeBuffer(data.data(), data.data(), 32);
    c->DecodeBuffer(data.data(), data.data(), 32);
    EXPECT_EQ(data, test::Pattern(32));
    // A tail could not be decrypted again: refused before anything is written.
    for (bool encode : {true, false}) {
        Bytes twenty = test::Pattern(20);
        try {
            if (encode)
                c->EncodeBuffer(twenty.data(), twenty.data(), 20);
            else
                c->DecodeBuffer(twenty.data(), twenty.data(), 20);
            // Reached only if the call returned without throwing.
            ADD_FAILURE();
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode, ceIncompleteBlock);
            EXPECT_NE(e.Message().find("TCipher_Rijndael"), std::string::npos);
        }
        EXPECT_EQ(twenty, test::Pattern(20));
    }
}

// Each MAC mode is paired with the coding mode whose feedback it must reproduce. The twin encodes
// a scratch copy only to produce that reference feedback after 33 bytes.
TEST(CipherModes, MacModesLeaveTheFeedbackOfTheirTwinAndWriteNothing) {
    struct Twin {
        TCipherMode mac, coding;
    } twins[] = {{cmCTSMAC, cmCTS}, {cmCBCMAC, cmCBC}, {cmCFBMAC, cmCFB}};
    for (const Twin& t : twins) {
        SCOPED_TRACE(int(t.mac));
        Ref<TCipher_Rijndael> coding = Keyed(KeyB, IvB, t.coding);
        Bytes scratch = PlainB;
        coding->EncodeBuffer(scratch.data(), scratch.data(), 33);
        // Both directions of the MAC mode must leave dst all 0xEE and src unchanged, and must end
        // on the twin's encoding feedback.
        for (bool decode : {false, true}) {
            Ref<TCipher_Rijndael> mac = Keyed(KeyB, IvB, t.mac);
            Bytes src = PlainB, dst(33, 0xEE);
            if (decode)
                mac->DecodeBuffer(src.data(), dst.data(), 33);
            else
                mac->EncodeBuffer(src.data(), dst.data(), 33);
            EXPECT_EQ(dst, Bytes(33, 0xEE));
            EXPECT_EQ(src, PlainB);
            EXPECT_EQ(ToHex(mac->Feedback(), 16), ToHex(coding->Feedback(), 16));
        }
    }
}

// For cmCTSMAC and cmCBCMAC, a 20-byte input is one block plus a 4-byte tail. Flipping its last
// byte leaves the feedback unchanged. cmCFBMAC works bytewise, so the same flip changes its
// feedback.
TEST(CipherModes, MacTailsCountByPresenceNotByValue) {
    // data is taken by value so that in-place coding cannot alter the caller's vector. Only the
    // final feedback is returned.
    auto mac = [](TCipherMode mode, Bytes data) {
        Ref<TCipher_Rijndael> c = Keyed(KeyB, IvB, mode);
        c->EncodeBuffer(data.data(), data.data(), int32_t(data.size()));
        return ToHex(c->Feedback(), 16);
    };
    for (TCipherMode mode : {cmCTSMAC, cmCBCMAC}) {
        Bytes a = test::Pattern(20), b = a;
        b[19] ^= 0xFF;
        EXPECT_EQ(mac(mode, a), mac(mode, b));
        // A tail's presence enters the code: 16 bytes and 16 plus a tail differ.
        EXPECT_NE(mac(mode, a), mac(mode, test::Pattern(16)));
    }
    Bytes a = test::Pattern(20), b = a;
    b[19] ^= 0xFF;
    EXPECT_NE(mac(cmCFBMAC, a), mac(cmCFBMAC, b));
}

// Lengths 0 and -16 code nothing. TCipherMode(8) acts as an unknown mode: with it, neither
// direction touches the data.
TEST(CipherModes, NothingHappensForEmptyInputOrAnUnknownMode) {
    Ref<TCipher_Rijndael> c = Keyed(KeyA, IvA, cmCTS);
    Bytes data = test::Pattern(16);
    c->EncodeBuffer(data.data(), data.data(), 0);
    c->EncodeBuffer(data.data(), data.data(), -16);
    c->SetMode(TCipherMode(8));
    c->EncodeBuffer(data.data(), data.data(), 16);
    c->DecodeBuffer(data.data(), data.data(), 16);
    EXPECT_EQ(data, test::Pattern(16));
    // The feedback still equals IvA, so none of the four calls moved it.
    EXPECT_EQ(ToHex(c->Feedback(), 16), ToHex(IvA));
}

// An unkeyed cipher throws ceNotInitialized even for n = 0. The key check therefore comes before
// the empty-input shortcut seen in the previous test.
TEST(CipherModes, UnkeyedCipherRaisesBeforeTouchingAnything) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    Bytes data = test::Pattern(16);
    for (int32_t n : {16, 0}) {
        try {
            c->EncodeBuffer(data.data(), data.data(), n);
            ADD_FAILURE();
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode, ceNotInitialized);
            EXPECT_EQ(e.Message(), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
        }
        // Here only the exception type is checked, not the code or the message.
        EXPECT_THROW(c->DecodeBuffer(data.data(), data.data(), n), ECipherException);
    }
    // The throwing calls left the data untouched.
    EXPECT_EQ(data, test::Pattern(16));
}

}  // namespace
}  // namespace mox
